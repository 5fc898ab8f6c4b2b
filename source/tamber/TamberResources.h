#pragma once
// Resource domains and the resource instance in one include: the domain table
// and folders, the instance with its file operations, and the folder functions.

#include "tamber/TamberResourcesDomains.h"
#include "tamber/TamberResourcesFiles.h"
#include "tamber/TamberResourcesInstance.h"
