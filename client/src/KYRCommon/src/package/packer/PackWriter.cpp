/*
 * Turns a folder into a package file, level by level. writePackage creates the storage, writes the
 * header stream, lets writeLevel descend through the folders and commits at the end; an exception
 * on the way leaves before that commit. Within a level the children are numbered from 1 and stored
 * under their number, and the list "0" maps the numbers back to names.
 */
#include "package/packer/PackWriter.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "KYRCommon/TextConversion.h"
#include "storage/IBaseStorage.h"
#include "storage/StorageUtils.h"

namespace kyrtools {
namespace package {

namespace fs = std::filesystem;

namespace {

std::wstring wide(const std::string& text) { return KYRCommon::utf8StringToWide(text); }

void writeLevel(Storage::IBaseStorage& storage, const fs::path& folder, const PackOptions& options) {
  std::vector<fs::directory_entry> children;
  for (const fs::directory_entry& child : fs::directory_iterator(folder)) {
    // Checked first because is_directory and is_regular_file follow a link and would accept its
    // target.
    if (child.is_symlink()) continue;
    if (child.is_directory() || child.is_regular_file()) children.push_back(child);
  }
  // The order of directory iteration is unspecified; sorting gives the same numbers for the same
  // folder.
  std::sort(children.begin(), children.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  std::string list;
  int number = 1;
  for (const fs::directory_entry& child : children) {
    const std::string name = std::to_string(number);
    const std::string source = child.path().string();
    if (child.is_directory()) {
      std::unique_ptr<Storage::IBaseStorage> sub = Storage::StgCreateSubStorage(&storage, wide(name));
      if (!sub) throw std::runtime_error("cannot create the folder storage for " + source);
      // Numbering starts again at 1 inside the sub-storage, which gets its own list.
      writeLevel(*sub, child.path(), options);
      list += name + " d 0\n";
    } else {
      const int done = options.compress
                           ? Storage::StgImportFileCompressed(&storage, wide(name), wide(source), options.level)
                           : Storage::StgImportFile(&storage, wide(name), wide(source));
      if (done != 1) throw std::runtime_error("cannot pack " + source);
      // The size is that of the source file, also when the stream holds gzip data.
      list += name + " f " + std::to_string(child.file_size()) + "\n";
    }
    // The name has its own line, so it may contain blanks: a first child "my data" gives "1 d
    // 0\nmy data\n" if it is a folder.
    list += child.path().filename().string() + "\n";
    ++number;
  }
  // Written for an empty folder too, which then has an empty list.
  writeStream(storage, "0", list);
}

}  // namespace

void writeStream(Storage::IBaseStorage& storage, const std::string& name, const std::string& bytes) {
  std::unique_ptr<Storage::IBaseStream> stream;
  if (Storage::Failed(storage.CreateStream(
          wide(name), Storage::STGM_READWRITE | Storage::STGM_SHARE_EXCLUSIVE | Storage::STGM_CREATE, stream))) {
    throw std::runtime_error("cannot create the stream " + name);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const auto piece = static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, Storage::kCopyChunkSize));
    uint64_t written = 0;
    // A short write counts as a failure, so `done` advances only by full pieces. Empty `bytes`
    // skip the loop and leave an empty stream.
    if (Storage::Failed(stream->Write(bytes.data() + done, piece, written)) || written != piece) {
      throw std::runtime_error("cannot write the stream " + name);
    }
    done += piece;
  }
}

void writePackage(const std::string& folder, const std::string& packFile, const PackOptions& options) {
  std::error_code ignored;
  // Usually there is no earlier file, so the result is not looked at.
  fs::remove(packFile, ignored);
  std::unique_ptr<Storage::IBaseStorage> package = Storage::StgCreateStorageFile(wide(packFile), false, 1, options.large);
  if (!package) throw std::runtime_error("cannot create " + packFile);
  std::string header;
  for (const auto& line : options.header) header += line.first + ": " + line.second + "\n";
  writeStream(*package, "Header", header);
  writeLevel(*package, folder, options);
  if (Storage::Failed(package->Commit())) throw std::runtime_error("cannot commit " + packFile);
}

}  // namespace package
}  // namespace kyrtools
