#pragma once
// Resource domains and the resource instance in one include: the domain table
// and folders, the instance with its file operations, and the folder functions.

#include "tamber/resources/TamberResourcesDomains.h"
#include "tamber/resources/TamberResourcesFiles.h"
#include "tamber/resources/TamberResourcesInstance.h"
