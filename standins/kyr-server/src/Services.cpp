#include "Services.h"

#include <algorithm>

#include "DORVI/Exception.h"
#include "Text.h"

namespace kyrstandin {

namespace {

nlohmann::json pathNote(const std::vector<std::wstring>& path) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& part : path) out.push_back(toUtf8(part));
  return out;
}

}  // namespace

void notServed(const char* method) {
  throw DORVI::UserException(kNotServed, (std::string("the stand-in does not serve ") + method).c_str(), false);
}

// --- authentication ---

KYRTicket AuthenticationServed::Login(const wchar_t* dnsName, const wchar_t* environment, const wchar_t* username,
                                      const wchar_t* password) {
  CallNote& note = arguments();
  note.text("dnsName", dnsName);
  note.text("environment", environment);
  note.text("username", username);
  note.secret("password");
  const KYRTicket ticket = context_.state.signIn(dnsName, environment, username, password);
  note.ticketUsed = ticketFingerprint(ticket.ticketHash);
  return ticket;
}

KYRTicket AuthenticationServed::RefreshTicket(const KYRTicket& ticket) {
  arguments().ticket("ticket", ticket);
  return context_.state.renew(ticket);
}

void AuthenticationServed::Logout(const KYRTicket& ticket, const wchar_t* deviceId) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.text("deviceId", deviceId);
  context_.state.forget(ticket);
}

bool AuthenticationServed::IsMFAEnabled(const KYRTicket& ticket) {
  arguments().ticket("ticket", ticket);
  context_.state.checkTicket(ticket);
  return false;
}

// --- storage ---

int64_t RetrieverServed::GetSize() {
  arguments();
  return static_cast<int64_t>(version_.content->size());
}

std::wstring RetrieverServed::GetName() {
  arguments();
  return version_.fileName;
}

std::vector<unsigned char> RetrieverServed::NextBytes() {
  arguments();
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) throw DORVI::UserException(410, "the retriever is closed", false);
  const std::string& content = *version_.content;
  const size_t n = std::min(kChunkBytes, content.size() - at_);
  std::vector<unsigned char> chunk(content.begin() + static_cast<std::ptrdiff_t>(at_),
                                   content.begin() + static_cast<std::ptrdiff_t>(at_ + n));
  at_ += n;
  return chunk;
}

void RetrieverServed::Close() {
  arguments();
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
}

bool RetrieverServed::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

Common::SmartPtr<velmokyr::storage::IFileRetriever> Retrievers::open(Context& context, State::Version version) {
  Common::SmartPtr<Served<RetrieverServed>> retriever(new Served<RetrieverServed>(context, std::move(version)));
  std::vector<Common::SmartPtr<Served<RetrieverServed>>> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto closed = std::stable_partition(open_.begin(), open_.end(), [](auto& r) { return !r->closed(); });
    done.assign(closed, open_.end());
    open_.erase(closed, open_.end());
    if (open_.size() >= kMaxOpen) {
      throw DORVI::UserException(429, "too many open retrievers; close some first", false);
    }
    open_.push_back(retriever);
  }
  for (auto& old : done) context.core.deactivate(old.get());
  context.core.activate(retriever.get(), __FILE__, __LINE__);
  return Common::SmartPtr<velmokyr::storage::IFileRetriever>(retriever.get());
}

void Retrievers::closeAll(DORVI::ICore& core) {
  std::vector<Common::SmartPtr<Served<RetrieverServed>>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(open_);
  }
  for (auto& retriever : all) core.deactivate(retriever.get());
}

std::wstring StorageServed::CreateBucket(const KYRTicket& ticket, const std::vector<std::wstring>& parentPath,
                                         const wchar_t* bucketName, const std::vector<KYREntityAuthorization>&) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("parentPath", pathNote(parentPath));
  note.text("bucketName", bucketName);
  context_.state.checkTicket(ticket);
  std::vector<std::wstring> path = parentPath;
  path.emplace_back(bucketName);
  context_.state.createBucket(path);
  return bucketName;
}

bool StorageServed::ExistsBucket(const KYRTicket& ticket, const std::vector<std::wstring>& bucketPath) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("bucketPath", pathNote(bucketPath));
  context_.state.checkTicket(ticket);
  return context_.state.bucketExists(bucketPath);
}

std::wstring StorageServed::PutObjectVersion(const KYRTicket& ticket, const std::vector<std::wstring>& path,
                                             const wchar_t* label, const wchar_t* fileName,
                                             const std::vector<KYREntityAuthorization>&,
                                             velmokyr::storage::IFileRetriever* retriever) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("path", pathNote(path));
  note.text("label", label);
  note.text("fileName", fileName);
  context_.state.checkTicket(ticket);
  if (retriever == nullptr) throw DORVI::UserException(400, "no file retriever", false);
  if (!context_.state.bucketExists(path)) throw DORVI::UserException(404, "no such bucket", false);
  const int64_t size = retriever->GetSize();
  if (size < 0 || size > kMaxUploadBytes) throw DORVI::UserException(413, "the file is too large", false);
  auto content = std::make_shared<std::string>();
  content->reserve(static_cast<size_t>(size));
  for (int64_t chunks = 0;; ++chunks) {
    if (chunks >= kMaxUploadChunks) throw DORVI::UserException(413, "too many chunks", false);
    const std::vector<unsigned char> chunk = retriever->NextBytes();
    if (chunk.empty()) break;
    if (static_cast<int64_t>(content->size() + chunk.size()) > size) {
      throw DORVI::UserException(400, "the file is longer than its size", false);
    }
    content->append(chunk.begin(), chunk.end());
  }
  retriever->Close();
  if (static_cast<int64_t>(content->size()) != size) {
    throw DORVI::UserException(400, "the file is shorter than its size", false);
  }
  note.value("size", size);
  return context_.state.putVersion(path, label, fileName, std::move(content));
}

Common::SmartPtr<velmokyr::storage::IFileRetriever> StorageServed::GetObjectVersion(const KYRTicket& ticket,
                                                                                    const wchar_t* id) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.text("id", id);
  context_.state.checkTicket(ticket);
  State::Version version = context_.state.version(id);
  if (!version.content) return {};
  return context_.retrievers.open(context_, std::move(version));
}

bool StorageServed::ExistsObject(const KYRTicket& ticket, const std::vector<std::wstring>& path) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("path", pathNote(path));
  context_.state.checkTicket(ticket);
  return context_.state.objectExists(path);
}

std::vector<std::wstring> StorageServed::ListVersions(const KYRTicket& ticket, const std::vector<std::wstring>& path,
                                                      const wchar_t* label, const int32_t& maxKeys,
                                                      const int32_t& offset) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("path", pathNote(path));
  note.text("label", label);
  note.value("maxKeys", maxKeys);
  note.value("offset", offset);
  context_.state.checkTicket(ticket);
  const std::vector<std::wstring> all = context_.state.versionsOf(path, label);
  if (offset < 0 || maxKeys < 0) throw DORVI::UserException(400, "negative paging", false);
  const size_t from = std::min(all.size(), static_cast<size_t>(offset));
  const size_t to = std::min(all.size(), from + static_cast<size_t>(maxKeys));
  return std::vector<std::wstring>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                   all.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace kyrstandin
