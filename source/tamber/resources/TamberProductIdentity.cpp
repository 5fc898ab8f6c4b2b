/*
 * Returns the product id and version text fixed at build time; compilation stops if either macro
 * is undefined.
 */
#include "tamber/resources/TamberProductIdentity.h"

#ifndef TAMBER_PRODUCT_ID
#error "TAMBER_PRODUCT_ID is defined by the build (source/CMakeLists.txt)"
#endif
#ifndef TAMBER_VERSION_TEXT
#error "TAMBER_VERSION_TEXT is defined by the build (source/CMakeLists.txt)"
#endif

const char* getProductId()
{
    return TAMBER_PRODUCT_ID;
}

const char* getBinaryVersion()
{
    return TAMBER_VERSION_TEXT;
}
