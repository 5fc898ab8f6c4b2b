#pragma once
// The product's identity texts, both set in one place by the build: the
// product id and the binary version (the CMake project version).

/** The product id ("QMQM0001"); valid for the life of the process. */
const char* getProductId();
/** The binary version as "major.minor.patch" ("1.1.3"); valid for the life of the process. */
const char* getBinaryVersion();
