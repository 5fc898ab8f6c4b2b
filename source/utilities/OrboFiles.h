#pragma once
// The file library in one include: paths, open files and the exception.

#include "utilities/OrboFilesException.h"
#include "utilities/OrboFilesFile.h"
#include "utilities/OrboFilesPath.h"
