#pragma once

#include <filesystem>
#include <string>

#include "velmokyr/authentication/Records.h"
#include "velmokyr/storage/Services.h"

namespace kyrsession {

// Downloads the stored object version `storedId` into `path` through the storage service's file retriever.
// The bytes go to a part file beside the target that replaces it only when every announced byte has come.
// ServiceException 0 "Cannot open file for writing: <path>" when the folder takes no file there;
// ServiceException 560 when the server hands out no retriever; the server's and the transfer's failures as
// they came. Logs the transfer rate at INFO.
void downloadStoredFile(velmokyr::storage::IKYRStorageService& storage,
                        const velmokyr::authentication::KYRTicket& ticket, const std::wstring& storedId,
                        const std::filesystem::path& path);

}  // namespace kyrsession
