#include "StandInCore.h"

// In place of a version resource: the table that the binding reads to tell the builds apart.
#if !defined(STANDIN_NO_VERSION_INFO)
extern "C" STANDIN_EXPORT const char* const VelmoVersionInfo[] = {
    "040904b0", "FileDescription", STANDIN_DESCRIPTION,
    "040904b0", "ProductName", "Velmo",
    "040904b0", "FileVersion", STANDIN_FILE_VERSION,
    "040904b0", "ProductVersion", STANDIN_FILE_VERSION ".7",
    nullptr};
#endif
