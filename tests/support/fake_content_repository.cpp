/*
 * Publishes release content on a loopback server and builds the releases that go there. Objects
 * are addressed by content: the SHA-1 of the bytes is both the returned hash and the end of the
 * path. ReleaseBuilder puts each file and pack on the repository as it is added and remembers it
 * by fragment; manifest_json() then describes them but does not publish the text, which takes a
 * separate add_manifest().
 */
#include "support/fake_content_repository.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/net/url.hpp"

namespace kestro::test {

FakeContentRepository::FakeContentRepository(LoopbackServer::Tls tls) : server_(tls) {}

void FakeContentRepository::set_index(std::string body) {
  server_.route("GET", "/vaziza.json", Reply::json(200, std::move(body)));
}

std::string FakeContentRepository::manifest_path(std::string_view uid, std::string_view platform,
                                                 std::string_view version) {
  return fmt::format("/{}/releases/main/{}/{}.json", net::percent_encode_segment(uid),
                     net::percent_encode_segment(platform), net::percent_encode_segment(version));
}

void FakeContentRepository::add_manifest(std::string_view uid, std::string_view platform, std::string_view version,
                                         std::string body) {
  server_.route("GET", manifest_path(uid, platform, version), Reply::json(200, std::move(body)));
}

std::string FakeContentRepository::add_file(std::string_view uid, std::string bytes) {
  return add_object(uid, std::move(bytes));
}

// A hash starting with "ab12" is served below "/<uid>/hashes/ab/". The hash goes in unencoded, so
// it must be plain hex.
std::string FakeContentRepository::object_path(std::string_view uid, std::string_view hash) {
  return fmt::format("/{}/hashes/{}/{}", net::percent_encode_segment(uid), hash.substr(0, 2), hash);
}

// Turns the faults into an ordered list of replies for one path: the error statuses, then at most
// one faulty copy of the object, then the object itself. With statuses {503, 503} and a first cut
// set, the list is 503, 503, the cut reply, the full reply.
void FakeContentRepository::route_object(std::string_view uid, const std::string& hash, Reply object,
                                         const ObjectFaults& faults) {
  object.delay = object_delay_;
  object.bytes_per_second = faults.bytes_per_second;
  object.byte_ranges = !faults.ignores_ranges;
  if (faults.held) {
    object.hold = faults.held;
    object.hold_at = faults.held_at;
  }
  std::vector<Reply> replies;
  for (int status : faults.statuses) replies.push_back(Reply::with_status(status).with_delay(object_delay_));
  if (faults.cut_first_after || faults.first_headers_after.count() > 0 || faults.first_held) {
    // Copied once the common settings are in place, so the faulty reply keeps the object's speed,
    // range support and hold unless first_held replaces the hold. The headers delay adds to the
    // object's own delay.
    Reply first = object;
    first.cut_after = faults.cut_first_after;
    first.stall_before_cut = faults.stall_before_cut;
    first.delay += faults.first_headers_after;
    if (faults.first_held) {
      first.hold = faults.first_held;
      first.hold_at = faults.cut_first_after;
    }
    replies.push_back(std::move(first));
  }
  replies.push_back(std::move(object));
  server_.route_sequence("GET", object_path(uid, hash), std::move(replies));
}

std::string FakeContentRepository::add_object(std::string_view uid, std::string bytes, ObjectFaults faults) {
  // Taken before the bytes are moved away, and from the true bytes even when wrong_bytes is
  // served, so the body then fails a check against its hash.
  const std::string hash = sha1_hex(bytes);
  Reply object =
      Reply::text(200, faults.wrong_bytes ? *faults.wrong_bytes : std::move(bytes), "application/octet-stream");
  route_object(uid, hash, std::move(object), faults);
  return hash;
}

// Hashes the body in pieces of at most 4 MiB, so it is never in memory whole: 10 MiB goes in as 4,
// 4 and 2. A size of 0 skips the loop and gives the hash of empty input. The reply carries only
// the size, so the hash fits only while the server generates the same bytes as pattern_bytes().
std::string FakeContentRepository::add_generated_object(std::string_view uid, std::uint64_t size, ObjectFaults faults) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr);
  for (std::uint64_t offset = 0; offset < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, 4u << 20));
    const std::string piece = pattern_bytes(offset, n);
    EVP_DigestUpdate(md.get(), piece.data(), piece.size());
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hash;
  for (unsigned i = 0; i < len; ++i) hash += fmt::format("{:02x}", digest[i]);
  Reply object = Reply::with_status(200);
  object.headers.push_back({"Content-Type", "application/octet-stream"});
  if (faults.wrong_bytes) {
    object.body = *faults.wrong_bytes;
  } else {
    object.generated_body = size;
  }
  route_object(uid, hash, std::move(object), faults);
  return hash;
}

std::size_t FakeContentRepository::object_fetches(std::string_view uid, std::string_view hash) const {
  const std::string path = object_path(uid, hash);
  // One copy of the log, so begin and end belong to the same container. Requests count whatever
  // answer they got, retries included.
  const auto log = server_.requests();
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const RecordedRequest& r) { return r.path == path; }));
}

// Finds the fragment by name or appends an empty one, so fragments keep the order of first use,
// which is also their order in the manifest.
ReleaseBuilder::Fragment& ReleaseBuilder::fragment(const std::string& name) {
  for (auto& [n, f] : fragments_) {
    if (n == name) return f;
  }
  return fragments_.emplace_back(name, Fragment{}).second;
}

ReleaseBuilder& ReleaseBuilder::file(const std::string& fragment_name, std::string path, std::string bytes,
                                     bool executable) {
  const std::string hash = repository_.add_file(uid_, bytes);
  fragment(fragment_name).files.emplace_back(hash, ReleaseFile{std::move(path), std::move(bytes), executable});
  return *this;
}

// Members go into the archive under their hash, not their path, and are also served one by one. An
// unlisted member is in the archive and in the pack's hash list, but gets no file entry and is not
// served by itself.
ReleaseBuilder& ReleaseBuilder::pack(const std::string& fragment_name, std::vector<ReleaseFile> members, bool gzip,
                                     std::optional<std::string> unlisted_member) {
  std::vector<TarEntry> entries;
  std::vector<std::string> hashes;
  Fragment& f = fragment(fragment_name);
  for (ReleaseFile& m : members) {
    const std::string hash = repository_.add_file(uid_, m.bytes);
    entries.push_back({hash, m.bytes});
    hashes.push_back(hash);
    f.files.emplace_back(hash, std::move(m));
  }
  if (unlisted_member) {
    entries.push_back({sha1_hex(*unlisted_member), *unlisted_member});
    hashes.push_back(sha1_hex(*unlisted_member));
  }
  std::string archive = make_tar(entries, gzip);
  // Read before the archive is moved out; with gzip this is the compressed size.
  const std::uint64_t size = archive.size();
  const std::string pack_hash = repository_.add_file(uid_, std::move(archive));
  f.packs.emplace_back(pack_hash, std::move(hashes));
  f.pack_sizes[pack_hash] = size;
  packs_.push_back(pack_hash);
  return *this;
}

std::string ReleaseBuilder::manifest_json() const {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [name, f] : fragments_) {
    nlohmann::ordered_json packs = nlohmann::ordered_json::object();
    for (const auto& [hash, members] : f.packs) packs[hash] = {{"hashes", members}, {"size", f.pack_sizes.at(hash)}};
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    // Keyed by path, so a path added twice to a fragment keeps its last entry, while one hash may
    // stand under several paths.
    for (const auto& [hash, file] : f.files) {
      files[file.path] = {{"hash", hash}, {"size", file.bytes.size()}, {"executable", file.executable}};
    }
    root[name] = {{"packs", packs}, {"files", files}};
  }
  return root.dump();
}

std::map<std::string, std::string> ReleaseBuilder::files() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, f] : fragments_) {
    // All fragments share one map here, so a path found in two of them gets the bytes of the later
    // fragment.
    for (const auto& [hash, file] : f.files) out[file.path] = file.bytes;
  }
  return out;
}

std::string make_tar(const std::vector<TarEntry>& entries, bool gzip) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  // Without this the last block is padded to the full block size, which would change the size and
  // hash of a pack.
  archive_write_set_bytes_in_last_block(a, 1);
  auto write = [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, write, nullptr) != ARCHIVE_OK) throw std::runtime_error("tar open");
  for (const TarEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, 0644);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size must be set before the header is written, since libarchive accepts no more body
        // bytes than the header announces.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.body.size()));
        break;
      case TarEntry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.body.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.body.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::Kind::File) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(entry);
  }
  // Closing flushes buffered data and the end of the archive through the callback, so the output
  // is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

void serve_in_process(Sandbox& sandbox, const FakeContentRepository& content) {
  // Proxy settings inherited from the environment could otherwise divert requests meant for the
  // loopback server.
  for (const char* v :
       {"KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    sandbox.env().unset(v);
  }
  sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1");
  sandbox.env().set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "1");
  sandbox.env().set("KESTRO_LAUNCHER_CONTENT_URL", content.root());
}

void serve_to_child_launchers(Sandbox& sandbox, const FakeContentRepository& content) {
  // Must come first: it unsets the insecure-HTTP variable that the next line sets.
  serve_in_process(sandbox, content);
  sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  sandbox.env().set("KESTRO_LAUNCHER_VAZIZA_URL", content.index_url());
}

}  // namespace kestro::test
