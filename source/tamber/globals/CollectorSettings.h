#pragma once
// The credentials of the product's usage collector: a settings file of the
// app domain, "CollectorSettings.json", an object with the string members
// "host", "user" and "password". A product that ships none sends credentials
// with no request. The HTTP client sends them only to that host over https.

#include <string>

#include "utilities/TamberHTTP.h"

class iTamberGlobals;

/** Name of the settings file in the app domain. */
constexpr const char* kCollectorSettingsFile = "CollectorSettings.json";
/** Longest settings text read; a longer one configures nothing. */
constexpr size_t kMaxCollectorSettingsBytes = 4096;

/** The credentials in text; all empty when text is too long, not such an object or lacks a member. */
cCollectorCredentials parseCollectorSettings(const std::string& text);

/** The credentials of the app domain's settings file; all empty when it is missing or unusable. */
cCollectorCredentials readCollectorSettings(iTamberGlobals& globals);
