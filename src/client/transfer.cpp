// Streamed multipart uploads and downloads into a partial file renamed into place, continued
// where a lost connection left it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "client/client.hpp"
#include "client/http.hpp"
#include "text/text.hpp"

namespace quillora::client {

namespace {

Error osError(std::string_view op, const std::string& path, int err) {
  return errorf("{} {}: {}", op, path, std::strerror(err));
}

class OSFile : public ReadableFile {
 public:
  OSFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OSFile() override { ::close(fd_); }
  Result<std::size_t> read(char* buf, std::size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return fail(osError("read", path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

// One file of an upload, read by libcurl through the replaceable file operations.
struct PartSource {
  const FileOps* ops = nullptr;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t remaining = 0;
  std::unique_ptr<ReadableFile> file;
  bool started = false;
  std::optional<Error>* error = nullptr;
  TransferBudget* budget = nullptr;  // the pace of the upload, if any
  Clock* clock = nullptr;
  const bool* answered = nullptr;  // a status line of the answer came
};

size_t readPart(char* buf, size_t size, size_t count, void* arg) {
  PartSource& s = *static_cast<PartSource*>(arg);
  if (!s.started) {
    auto f = s.ops->open(s.path);
    if (!f) {
      *s.error = wrapf(f.error(), "opening {}: ", s.path);
      return CURL_READFUNC_ABORT;
    }
    s.file = std::move(*f);
    s.remaining = s.size;
    s.started = true;
  }
  if (s.remaining == 0) {
    s.file.reset();
    return 0;
  }
  // Never more than the size the length was computed from, even if the file grew.
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(size * count, s.remaining));
  if (s.budget != nullptr) want = std::min(want, s.budget->piece());
  auto got = s.file->read(buf, want);
  if (!got) {
    *s.error = wrapf(got.error(), "copying file data: ");
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    *s.error = errorf("copying file data: {} ended {} bytes early", s.path, s.remaining);
    return CURL_READFUNC_ABORT;
  }
  s.remaining -= *got;
  if (s.budget != nullptr) s.budget->take(*got, *s.clock);
  return *got;
}

int seekPart(void* arg, curl_off_t offset, int origin) {
  PartSource& s = *static_cast<PartSource*>(arg);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  // Asked before any answer, libcurl would send the body again by itself on a new connection
  // (a reused one broke): an upload is sent once, and the retry policy decides about another.
  if (s.answered != nullptr && !*s.answered) {
    *s.error = Error("connection lost while sending the upload");
    return CURL_SEEKFUNC_FAIL;
  }
  // A resent body (after a redirect) starts again from a fresh open.
  s.file.reset();
  s.started = false;
  return CURL_SEEKFUNC_OK;
}

}  // namespace

std::optional<Origin> originOf(const CurlApi& lib, const std::string& url) {
  CURLU* u = lib.url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> out;
  if (lib.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (lib.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        lib.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        lib.url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Origin{text::ToLower(scheme), text::ToLower(host), port};
    }
    lib.free(scheme);
    lib.free(host);
    lib.free(port);
  }
  lib.url_cleanup(u);
  return out;
}

FileOps osFileOps() {
  FileOps ops;
  ops.size = [](const std::string& path) -> Result<std::uint64_t> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(osError("stat", path, errno));
    if (S_ISDIR(st.st_mode)) return fail(errorf("stat {}: is a directory", path));
    return static_cast<std::uint64_t>(st.st_size);
  };
  ops.open = [](const std::string& path) -> Result<std::unique_ptr<ReadableFile>> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(osError("open", path, errno));
    return std::unique_ptr<ReadableFile>(std::make_unique<OSFile>(fd, path));
  };
  return ops;
}

std::string PartPath(const std::string& dest) {
  return fs::DirOf(dest) + kPathSeparator + "." + baseName(dest) + std::string(kPartSuffix);
}

void RemoveStaleParts(const std::string& dir, std::chrono::seconds age) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string record = std::string(kPartSuffix) + ".json";
  // File times come from the real clock, whatever clock the run uses.
  const std::time_t cutoff = std::time(nullptr) - age.count();
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with('.') || !(name.ends_with(kPartSuffix) || name.ends_with(record)))
      continue;
    fs::PartFile::RemoveStale(dir + "/" + std::string(name), cutoff);
  }
  ::closedir(d);
}

// ---------------------------------------------------------------------------------------------
// Upload

Result<std::string> Client::Impl::upload(const std::string& path,
                                         const std::vector<UploadFile>& files) {
  std::vector<std::uint64_t> sizes;
  std::uint64_t total = 0;
  for (const UploadFile& f : files) {
    auto size = self.fileOps.size(f.FilePath);
    if (!size) return fail(wrapf(size.error(), "opening {}: ", f.FilePath));
    sizes.push_back(*size);
    // Saturate rather than wrap: the ceiling below refuses it either way.
    total = *size > UINT64_MAX - total ? UINT64_MAX : total + *size;
  }
  if (total > kMaxUploadSize) {
    return fail(errorf("total file size {} bytes exceeds maximum upload size of 5 GB", total));
  }

  auto h = handle();
  if (!h) return fail(h.error());
  Transfer t;
  t.io = &io;
  t.clock = &clock;
  t.barDescription = files.size() == 1 ? "Uploading " + baseName(files[0].FilePath) : "Uploading";

  std::vector<std::unique_ptr<PartSource>> sources;
  std::unique_ptr<curl_mime, decltype(lib->mime_free)> mime(lib->mime_init(*h), lib->mime_free);
  if (!mime) return fail("creating form file: out of memory");
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto src = std::make_unique<PartSource>();
    src->ops = &self.fileOps;
    src->path = files[i].FilePath;
    src->size = sizes[i];
    src->error = &t.callbackError;
    src->budget = self.uploadBudget.get();
    src->clock = &clock;
    src->answered = &t.answered;
    curl_mimepart* part = lib->mime_addpart(mime.get());
    CURLcode rc = part == nullptr ? CURLE_OUT_OF_MEMORY : CURLE_OK;
    if (rc == CURLE_OK) rc = lib->mime_name(part, files[i].FieldName.c_str());
    if (rc == CURLE_OK) rc = lib->mime_filename(part, baseName(files[i].FilePath).c_str());
    if (rc == CURLE_OK) rc = lib->mime_type(part, "application/octet-stream");
    if (rc == CURLE_OK) {
      rc = lib->mime_data_cb(part, static_cast<curl_off_t>(sizes[i]), readPart, seekPart, nullptr,
                             src.get());
    }
    if (rc != CURLE_OK) return fail(errorf("creating form file: {}", lib->easy_strerror(rc)));
    sources.push_back(std::move(src));
  }

  Request r{"POST", self.BaseURL + path, std::nullopt, mime.get(), Kind::Upload, true, {}};
  // Errors of the file operations reach the caller inside the transport error.
  t.wrapCallbackError = true;
  auto status = send(r, t);
  if (t.bar) {
    // A failed upload keeps its bar where it stopped instead of claiming completion.
    if (status) {
      t.bar->Finish();
    } else {
      t.bar->Exit();
    }
  }
  if (!status) return fail(status.error());

  auto env = parseEnvelope(t.body);
  if (env) {
    if (auto e = envelopeError(*env)) return fail(std::move(*e));
  }
  if (*status < 400) return std::move(t.body);
  return fail(errorf("upload failed ({}): {}", reasonedStatus(*status, t.reason), t.body));
}

// ---------------------------------------------------------------------------------------------
// Download

DownloadTarget::DownloadTarget(std::string dest, bool progress, const IO& io, Clock& clock,
                               WriteBackOps writeBackOps, bool keepForLaterRuns, PartKey part)
    : dest_(std::move(dest)),
      partKey_(std::move(part)),
      progress_(progress),
      io_(io),
      clock_(clock),
      writeBackOps_(std::move(writeBackOps)),
      keepForLaterRuns_(keepForLaterRuns && !partKey_.key.empty()) {
  part_ = PartPath(dest_);
  record_ = part_ + ".json";
}

DownloadTarget::~DownloadTarget() { discard(); }

void DownloadTarget::adopt(const std::string& address) {
  address_ = address;
  // Held by another download: this one writes a private temporary file (see open()).
  if (!openPart(true)) return;
  // The record is read under the lock, so that no other run changes it meanwhile.
  auto text = file_.readRecord();
  auto rec = text ? quillora::json::ParseJSON(*text) : std::nullopt;
  if (rec && rec->is_object()) {
    quillora::json::Reader r(*rec);
    std::string validator = r.text("validator");
    // Not the address: a signed one differs on every request, and two files can share one
    // without their query.
    std::string key = r.text("key");
    if (keepForLaterRuns_ && r.ok() && key == partKey_.key && !validator.empty() && size() > 0) {
      validator_ = std::move(validator);
      recorded_ = true;
      adopted_ = true;
      file_.keepOnInterrupt(true);
      return;
    }
  }
  // Bytes of another file, or of a file whose validator is unknown: of no use.
  (void)restart();
  file_.removeRecord();
}

bool DownloadTarget::openPart(bool keepBytes) {
  auto part = fs::PartFile::Claim(part_, record_);
  if (!part) return false;
  hash_.reset();
  hashed_ = 0;
  if (!keepBytes) {
    (void)part->truncate();
    part->removeRecord();
  }
  file_ = std::move(*part);
  return true;
}

Status DownloadTarget::open(curl_off_t length) {
  if (!file_.open() && !openPart(false)) {
    auto file = fs::PartFile::Private(fs::DirOf(dest_));
    if (!file)
      return fail(wrapf(osError("open", dest_, fs::Code(file.error())), "creating file: "));
    file_ = std::move(*file);
    publish();
  }
  if (progress_ && length > 0 && !bar_) {
    progress::Options opts;
    opts.clock = &clock_;
    bar_ = progress::NewProgressBar(io_, length, baseName(dest_), opts);
  }
  return {};
}

Status DownloadTarget::begin(long status, const std::string& validator, curl_off_t total) {
  if (auto st = open(-1); !st) return st;
  if (status != 206 && size() > 0) {
    if (auto st = restart(); !st) return st;
  }
  if (std::exchange(adopted_, false) && status == 206 && partKey_.continued)
    partKey_.continued(size());
  if (auto st = catchUpHash(); !st) return st;
  validator_ = validator;
  if (file_.shared()) {
    if (!validator_.empty() && keepForLaterRuns_) {
      writeRecord(total);
    } else {
      file_.removeRecord();
      recorded_ = false;
    }
    file_.keepOnInterrupt(recorded_);
  }
  if (progress_ && total > 0) {
    if (bar_) bar_->Exit();
    progress::Options opts;
    opts.clock = &clock_;
    bar_ = progress::NewProgressBar(io_, total, baseName(dest_), opts);
    if (auto from = size(); from > 0) (void)bar_->Add(static_cast<std::int64_t>(from));
  }
  return {};
}

Status DownloadTarget::catchUpHash() {
  const std::uint64_t have = size();
  if (hashed_ == have) return {};
  hash_.reset();
  hashed_ = 0;
  const int fd = file_.fd();
  auto readError = [&](int err) {
    return fail(wrapf(osError("read", dest_, err), "hashing file: "));
  };
  if (::lseek(fd, 0, SEEK_SET) != 0) return readError(errno);
  constexpr std::size_t kChunk = 1 << 20;
  auto buf = std::make_unique<char[]>(kChunk);
  while (hashed_ < have) {
    ssize_t got = ::read(fd, buf.get(),
                         static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, have - hashed_)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return readError(got < 0 ? errno : EIO);
    hash_.update(buf.get(), static_cast<std::size_t>(got));
    hashed_ += static_cast<std::uint64_t>(got);
  }
  if (::lseek(fd, 0, SEEK_END) < 0) return readError(errno);
  return {};
}

Status DownloadTarget::restart() {
  hash_.reset();
  hashed_ = 0;
  writeBack_.reset();  // counts from the start of the emptied file when it is next used
  if (int err = file_.truncate(); err != 0)
    return fail(wrapf(osError("write", dest_, err), "writing file: "));
  validator_.clear();
  return {};
}

// Replaces the record whole, so that a crash leaves either record. The address never carries
// the key; a password in it is masked.
void DownloadTarget::writeRecord(curl_off_t total) {
  nlohmann::json rec = {{"address", address_}, {"key", partKey_.key}, {"validator", validator_}};
  if (total >= 0) rec["size"] = total;
  auto text = quillora::json::WriteJSON(rec, false);
  recorded_ = text && file_.writeRecord(*text);
}

void DownloadTarget::pause() {
  if (bar_) {
    bar_->Exit();
    bar_.reset();
  }
}

void DownloadTarget::publish() {
  // A partial file is private; a download gets the usual 0666 less the umask.
  file_.publish();
}

std::uint64_t DownloadTarget::size() const { return file_.size(); }

void DownloadTarget::stopWriting() {
  writeBack_.reset();
  pause();
}

void DownloadTarget::abandon() {
  if (file_.shared() && recorded_ && size() > 0) {
    stopWriting();
    file_.keep();
    recorded_ = false;
    return;
  }
  discard();
}

Status DownloadTarget::write(const char* data, std::size_t n) {
  WriteBack& wb = writeBack();  // made before the first bytes land, so it counts them
  if (int err = file_.write(data, n); err != 0)
    return fail(wrapf(osError("write", dest_, err), "writing file: "));
  hash_.update(data, n);
  hashed_ += n;
  if (int err = wb.written(n); err != 0) {
    return fail(wrapf(osError("write", dest_, err), "writing file: "));
  }
  if (bar_) (void)bar_->Add(static_cast<std::int64_t>(n));
  return {};
}

WriteBack& DownloadTarget::writeBack() {
  if (!writeBack_) writeBack_.emplace(file_.fd(), writeBackOps_);
  return *writeBack_;
}

void DownloadTarget::discard() {
  stopWriting();
  hash_.reset();
  hashed_ = 0;
  file_.remove();
  recorded_ = false;
}

Status DownloadTarget::commit(Existing existing) {
  if (auto st = catchUpHash(); !st) {
    discard();
    return st;
  }
  digest_ = hash_.hex();
  if (!partKey_.sha256.empty() && digest_ != partKey_.sha256) {
    discard();
    return fail(Error::typed("the service's file is not the one saved before (its SHA-256 differs)",
                             std::make_shared<const DigestMismatch>()));
  }
  int err = writeBack().finish();
  if (err == 0) err = file_.close();
  if (err != 0) {
    Error e = wrapf(osError("write", dest_, err), "writing file: ");
    discard();
    return fail(e);
  }
  if (int rc = file_.moveTo(dest_, existing == Existing::Replace); rc != 0) {
    discard();
    if (rc == EEXIST) {
      auto payload = std::make_shared<FileExistsError>();
      payload->Path = dest_;
      return fail(Error::typed(fmt::format("creating file: {} already exists", dest_), payload));
    }
    return fail(wrapf(osError("rename", dest_, rc), "creating file: "));
  }
  if (bar_) {
    bar_->Finish();
    bar_.reset();
  }
  return {};
}

// The address as a record may hold it: no query (it may carry a token), no password.
std::string recordedAddress(const std::string& url) {
  return maskURL(url.substr(0, url.find_first_of("?#")));
}

Status Client::Impl::download(const std::string& url, const std::string& dest, bool progress,
                              Existing existing, const PartKey& part, std::string* sha256) {
  if (auto h = handle(); !h) return fail(h.error());
  auto mine = originOf(*lib, self.BaseURL);
  auto theirs = originOf(*lib, url);
  bool sameOrigin = mine && theirs && *mine == *theirs;
  DownloadTarget target(dest, progress, io, clock, self.writeBackOps, self.keepPartialDownloads,
                        part);
  target.adopt(recordedAddress(url));
  for (int resumed = 0, fruitless = 0;;) {
    Request r{"GET", url, std::nullopt, nullptr, Kind::Download, sameOrigin, {}};
    const std::uint64_t from = target.validator().empty() ? 0 : target.size();
    if (from > 0) {
      r.headers = {fmt::format("Range: bytes={}-", from), "If-Range: " + target.validator()};
    }
    bool cutShort = false;  // the body of this answer began, then it broke off
    bool stalled = false;
    bool arrived = false;  // bytes of this answer reached the file
    bool otherFile = false;
    std::string unsatisfiable;
    auto status = withRetry(r.method, url, [&](Transfer& t) -> Result<long> {
      t.target = &target;
      t.rangeFrom = from;
      if (from > 0) t.ifRange = target.validator();
      auto st = send(r, t);
      cutShort = !st && t.bodyPhase && !t.fatal;
      stalled = t.stalled;
      arrived = t.received > 0;
      otherFile = t.otherFile;
      unsatisfiable = t.contentRange;
      return st;
    });
    if (status && (*status == 200 || *status == 206)) break;
    if (status && *status == 416 && from > 0) {
      // The part is complete or longer than the file: what is there cannot be trusted.
      trace(fmt::format(">> range not satisfiable ({}); starting over\n", unsatisfiable));
      if (auto st = target.restart(); !st) {
        target.discard();
        return st;
      }
      continue;
    }
    if (otherFile) {
      // A cache that ignores If-Range: its bytes belong to another version of the file.
      trace(">> the continuation names another validator; starting over\n");
      if (auto st = target.restart(); !st) {
        target.discard();
        return st;
      }
      continue;
    }
    const std::uint64_t at = target.size();
    if (DownloadContinues(cutShort, at, !target.validator().empty(), resumed)) {
      ++resumed;
      // Bytes were still coming: the connection is tried again at once; only a continuation that
      // brought nothing waits, longer each time.
      fruitless = arrived ? 0 : fruitless + 1;
      const auto delay =
          fruitless == 0 ? std::chrono::milliseconds(0) : ContinuationDelay(fruitless);
      auto [num, unit] = progress::FormatBytes(static_cast<double>(at));
      num.erase(0, num.find_first_not_of(' '));
      const std::string line = fmt::format("{} at {}{}; resuming ({}/{})",
                                           stalled ? "Download stalled" : "Connection lost", num,
                                           unit, resumed, kMaxContinuations);
      trace(fmt::format(">> {} at byte {}; resuming in {}s ({}/{})\n",
                        stalled ? "stalled" : "connection lost", at,
                        std::chrono::duration_cast<std::chrono::seconds>(delay).count(), resumed,
                        kMaxContinuations));
      target.pause();
      if (self.retryNotice) self.retryNotice(line);
      if (delay.count() > 0) clock.sleep(delay);
      continue;
    }
    target.abandon();
    if (!status) return fail(status.error());
    return fail(errorf("download failed: {}", StatusText(*status)));
  }
  if (!target.opened()) {
    if (auto st = target.open(0); !st) return st;  // an empty body is still a file
  }
  target.publish();
  auto st = target.commit(existing);
  if (st && sha256 != nullptr) *sha256 = target.sha256();
  return st;
}

}  // namespace quillora::client
