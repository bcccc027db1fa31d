/*
 * Decides whether a manifest offers a newer version, downloads the package it names and puts it in
 * place of the running program's file. read_manifest() turns the manifest's JSON into an Update,
 * or into nothing when the version is not newer; download_and_install() then takes that Update
 * through a fixed order: download into an unnamed file, minisign signature, signed version, ELF
 * check, replacement. Each step works on the same descriptor and byte count, and the first failure
 * returns before the executable is touched. The signature, ELF and replacement steps also exist
 * for data held in memory, sharing their parsing and checks with the file forms. Fetcher does the
 * HTTP work, with one Transport setting the allowed schemes, the stall time and the cancel flag.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <vector>

#include "http/client.hpp"
#include "util/file_io.hpp"

namespace tessaline::shell::updater {

namespace fs = std::filesystem;

namespace {

// As parse_version() returns it, `core` holds exactly three numbers, which compare_versions()
// relies on when it indexes them, and `pre` is empty for a plain release.
struct Version {
  std::vector<unsigned long long> core;  // major, minor, patch
  std::vector<std::string> pre;          // pre-release identifiers
};

// The limit of 18 digits keeps the number below 2^64, so the std::stoull calls that follow a
// successful check cannot throw for range. An empty string is no number.
bool digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "v1.4.0-beta.2+x64" loses the "v" and "+x64", then splits into core {1, 4, 0} and pre {"beta",
// "2"}. "1.4" is refused because the core must have three parts.
std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // Build metadata goes first because it may itself contain a dash: in "1.4.0+a-b" the dash must
  // not start a pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);  // build metadata
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  while (true) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (!digits(part)) return std::nullopt;
    v.core.push_back(std::stoull(std::string(part)));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (v.core.size() != 3) return std::nullopt;
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view part = pre.substr(0, dot);
    if (part.empty()) return std::nullopt;
    v.pre.emplace_back(part);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
  }
  return v;
}

// Base64 text is longer than the bytes it encodes, so a buffer of the text's size is large enough;
// it is cut to the decoded length afterwards. Whitespace is skipped. With no end pointer passed,
// sodium fails on text it cannot read to the end instead of returning the part before it.
std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The views point into `s`, so the caller must keep that text alive while it uses them. A final
// newline adds no empty line: "a\nb\n" gives two lines, while an empty line in the middle is kept
// and counts.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

}  // namespace

// Answers -1, 0 or 1 for `a` older than, equal to or newer than `b`. Build metadata was dropped in
// parsing, so 1.4.0+a and 1.4.0+b are equal.
Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va) return err("Invalid version: " + std::string(a));
  if (!vb) return err("Invalid version: " + std::string(b));
  for (std::size_t i = 0; i < 3; ++i)
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  // A pre-release is older than the release; identifiers compare numerically when
  // both are numbers, else as text; numbers sort before text; fewer sorts first.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  // Only the identifiers both sides have are compared here. For beta.2 and beta.10 the first pair
  // is equal and the second compares as 2 < 10, giving -1, where a text comparison would put "10"
  // first.
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    const auto &x = va->pre[i], &y = vb->pre[i];
    bool nx = digits(x), ny = digits(y);
    if (nx && ny) {
      auto ix = std::stoull(x), iy = std::stoull(y);
      if (ix != iy) return ix < iy ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // Reached when the shared identifiers are all equal, so the length decides: 1.4.0-beta is older
  // than 1.4.0-beta.1.
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

// An error means an unusable manifest; an empty optional means there is nothing newer to install.
// Callers have to tell the two apart.
Result<std::optional<Update>> read_manifest(const Json& m, std::string_view current) {
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
    return err("Invalid update manifest: no version");
  Update u;
  u.version = m["version"].get<std::string>();
  auto newer = compare_versions(u.version, current);
  if (!newer) return err("Invalid update manifest: " + newer.error());
  // This returns before the platform entry is looked at, so a manifest for the current version is
  // no error even when it lists no package for this platform.
  if (*newer <= 0) return std::optional<Update>();
  // Date and notes are optional: a missing key or a value that is not a string becomes an empty
  // string.
  auto text = [&](const char* key) {
    return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string();
  };
  u.current_version = std::string(current);
  u.date = text("pub_date");
  u.body = text("notes");
  const Json* platforms = m.contains("platforms") ? &m["platforms"] : nullptr;
  if (!platforms || !platforms->is_object() || !platforms->contains(kPlatform))
    return err("Invalid update manifest: no package for " + std::string(kPlatform));
  const Json& p = (*platforms)[std::string(kPlatform)];
  if (!p.is_object() || !p.contains("url") || !p["url"].is_string() || !p.contains("signature") ||
      !p["signature"].is_string())
    return err("Invalid update manifest: the " + std::string(kPlatform) + " package needs a url and a signature");
  u.url = p["url"].get<std::string>();
  u.signature = p["signature"].get<std::string>();
  return std::optional<Update>(std::move(u));
}

namespace {

// A minisign public key and signature, read and matched to each other.
struct ParsedSignature {
  // 42 bytes once parsed: 2 for the algorithm, 8 for the key id, 32 for the key. pk() skips the
  // first 10.
  std::string key;  // "Ed" + key id + public key
  // 74 bytes once parsed, with the 64 signature bytes starting at offset 10. The accessors do no
  // length check and rely on parse_signature() having done it.
  std::string sig;  // algorithm + key id + signature
  // The text after the "trusted comment: " prefix. It counts as verified only after
  // check_trusted_comment() has succeeded.
  std::string trusted;
  std::string global;
  // Chooses what the signature covers: a BLAKE2b digest of the package when true, the package
  // bytes themselves when false.
  bool prehashed = false;
  const unsigned char* pk() const { return reinterpret_cast<const unsigned char*>(key.data() + 10); }
  const unsigned char* signature() const { return reinterpret_cast<const unsigned char*>(sig.data() + 10); }
};

// Both arguments are Base64 of a whole minisign file, and lines within those files are Base64
// again, hence the two rounds of decoding. This checks form and matching key ids only; no
// signature is verified here.
Result<ParsedSignature> parse_signature(std::string_view signature_b64, std::string_view pubkey_b64) {
  // sodium_init() answers 1 when the library was already initialised, so only a negative value is
  // a failure.
  if (sodium_init() < 0) return err("The signature library is unavailable");
  ParsedSignature p;
  auto key_file = from_base64(pubkey_b64);
  if (!key_file) return err("The update key is not valid Base64");
  auto key_lines = lines_of(*key_file);
  if (key_lines.size() < 2) return err("The update key is not a minisign public key");
  auto key = from_base64(key_lines[1]);
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0)
    return err("The update key is not a minisign public key");
  p.key = std::move(*key);

  auto sig_file = from_base64(signature_b64);
  if (!sig_file) return err("The update signature is not valid Base64");
  auto sig_lines = lines_of(*sig_file);
  if (sig_lines.size() < 4 || sig_lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix)
    return err("The update signature is not a minisign signature");
  auto sig = from_base64(sig_lines[1]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return err("The update signature is not a minisign signature");
  // Compares the 8 key id bytes after the algorithm. A package signed with a different key thus
  // gets its own message instead of a general mismatch.
  if (sig->compare(2, 8, p.key, 2, 8) != 0) return err("The update was signed with another key");
  // `alg` is a view into `*sig`, so it has to be used before the string is moved away below. The
  // two accepted names differ only in case.
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return err("The update signature uses an unknown algorithm");
  p.prehashed = alg == "ED";
  p.sig = std::move(*sig);
  p.trusted = std::string(sig_lines[2].substr(kTrustedPrefix.size()));
  auto global = from_base64(sig_lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return err("The update signature is not a minisign signature");
  p.global = std::move(*global);
  return p;
}

// The global signature: the trusted comment belongs to this signature and key.
Status check_trusted_comment(const ParsedSignature& p, std::string* trusted_comment) {
  // The signed text is the 64 signature bytes followed directly by the comment, without the
  // algorithm, the key id or the "trusted comment: " prefix. Any other composition makes the check
  // fail.
  std::string covered(reinterpret_cast<const char*>(p.signature()), crypto_sign_BYTES);
  covered.append(p.trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(p.global.data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(), p.pk()) != 0)
    return err("The update signature's trusted comment does not match");
  // The caller's string is written only on success, so after an error it still holds what it held
  // before.
  if (trusted_comment) *trusted_comment = p.trusted;
  return ok();
}

Status mismatch() { return err("The update signature does not match the package"); }

// 1 MiB, the most of a package held in the buffer at once while it is hashed or copied.
constexpr std::size_t kReadChunk = 1 << 20;

}  // namespace

// The comment is a list of fields separated by tabs. In "timestamp:1\tversion:1.4.0" the first
// field is passed over and the second gives "1.4.0". The first version field decides: if it is
// invalid the result is an error, and later fields are not tried.
Result<std::string> declared_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  while (!comment.empty()) {
    auto tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    if (field.substr(0, kField.size()) == kField) {
      std::string_view v = field.substr(kField.size());
      if (v.empty() || !parse_version(v)) return err("The update signature declares an invalid version: " + std::string(v));
      return std::string(v);
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return err("The update signature declares no version");
}

Status verify_signature(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64,
                        std::string* trusted_comment) {
  auto p = parse_signature(signature_b64, pubkey_b64);
  if (!p) return err(p.error());
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int bad = 1;
  if (p->prehashed) {
    // The digest must have the full 64 bytes, since the signature was made over exactly that many.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(p->signature(), digest, sizeof digest, p->pk());
  } else {
    bad = crypto_sign_verify_detached(p->signature(), bytes, data.size(), p->pk());
  }
  if (bad != 0) return mismatch();
  // Runs only after the package signature has matched, so `trusted_comment` is filled only when
  // both signatures hold.
  return check_trusted_comment(*p, trusted_comment);
}

Status verify_signature_file(int fd, std::uint64_t size, std::string_view signature_b64, std::string_view pubkey_b64,
                             std::string* trusted_comment) {
  auto p = parse_signature(signature_b64, pubkey_b64);
  if (!p) return err(p.error());
  int bad = 1;
  if (p->prehashed) {
    crypto_generichash_state state;
    // The output length given here is part of the hash's parameters and must equal the one passed
    // to the final call.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buf(kReadChunk);
    // A file of 2.5 MiB is read as 1, 1 and 0.5 MiB. A read that fails ends the check with an
    // error, so a partial digest is never compared.
    for (std::uint64_t at = 0; at < size;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
      if (auto r = file_io::read_exact_at(fd, at, buf.data(), n); !r)
        return err("Failed to read the downloaded update: " + r.error());
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), n);
      at += n;
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    bad = crypto_sign_verify_detached(p->signature(), digest, sizeof digest, p->pk());
  } else {
    // Ed25519 over the message itself reads it more than once: map it.
    void* map = size > 0 ? mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    if (size > 0 && map == MAP_FAILED) return err("Failed to read the downloaded update: " + std::string(file_io::errno_text(errno)));
    // mmap refuses a length of zero, so an empty file is not mapped and `map` stays null. The
    // verify call then gets a valid pointer with length 0.
    static const unsigned char kEmpty = 0;
    bad = crypto_sign_verify_detached(p->signature(), map ? static_cast<const unsigned char*>(map) : &kEmpty,
                                      static_cast<unsigned long long>(size), p->pk());
    if (map) munmap(map, static_cast<std::size_t>(size));
  }
  if (bad != 0) return mismatch();
  return check_trusted_comment(*p, trusted_comment);
}

namespace {

// ELF64 on x86-64: the parts of the file header and program headers we check.
constexpr std::size_t kElfHeaderSize = 64;
constexpr std::size_t kProgramHeaderSize = 56;
// Bounds the table that is read into memory to 1024 * 56 = 57344 bytes, whatever the header
// claims.
constexpr unsigned kMaxProgramHeaders = 1024;
constexpr std::uint32_t kLoadSegment = 1;   // PT_LOAD
constexpr std::uint32_t kInterpSegment = 3;  // PT_INTERP

// Reads `n` bytes, at most 8, lowest byte first: 3e 00 gives 62. The caller must have made sure
// that at + n lies within `b`. Without the cast to unsigned char a byte of 0x80 or more could be
// sign-extended and set all higher bits.
std::uint64_t le(std::string_view b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

Status not_executable(const std::string& why) { return err("The update package is not an executable for this machine: " + why); }

// `read(offset, n, out)` reads n bytes of the file; `size` is its length.
Status check_elf(std::uint64_t size, const std::function<bool(std::uint64_t, std::size_t, std::string&)>& read) {
  std::string h;
  if (size < kElfHeaderSize || !read(0, kElfHeaderSize, h)) return not_executable("no ELF header");
  // The literal is split because E is a hexadecimal digit and would otherwise be taken into the \x
  // escape.
  if (h.compare(0, 4, "\x7f" "ELF") != 0) return not_executable("no ELF header");
  if (h[4] != 2 || h[5] != 1) return not_executable("not a 64-bit little-endian file");
  if (h[6] != 1 || le(h, 20, 4) != 1) return not_executable("unknown ELF version");
  std::uint64_t type = le(h, 16, 2), machine = le(h, 18, 2);
  // 2 is a fixed-address executable and 3 a shared object, the type position-independent
  // executables carry as well.
  if (type != 2 && type != 3) return not_executable("not an executable");
  if (machine != 62) return not_executable("not built for x86-64");
  if (le(h, 52, 2) != kElfHeaderSize) return not_executable("unexpected ELF header size");
  std::uint64_t phoff = le(h, 32, 8), phentsize = le(h, 54, 2), phnum = le(h, 56, 2);
  if (phentsize != kProgramHeaderSize || phnum == 0 || phnum > kMaxProgramHeaders)
    return not_executable("no program headers");
  // The order matters: phoff > size is ruled out before size - phoff is computed, which would
  // otherwise wrap. With size 1000, phoff 64 and 13 headers, 728 bytes are needed and 936 are
  // there.
  if (phoff < kElfHeaderSize || phoff > size || phnum * kProgramHeaderSize > size - phoff)
    return not_executable("the program headers lie outside the file");
  std::string ph;
  if (!read(phoff, static_cast<std::size_t>(phnum * kProgramHeaderSize), ph)) return not_executable("unreadable program headers");
  bool loadable = false;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    std::size_t at = static_cast<std::size_t>(i * kProgramHeaderSize);
    auto ptype = static_cast<std::uint32_t>(le(ph, at, 4));
    std::uint64_t offset = le(ph, at + 8, 8), filesz = le(ph, at + 32, 8), memsz = le(ph, at + 40, 8);
    // Other segment types are not checked, so their offsets cannot cause a refusal.
    if (ptype != kLoadSegment && ptype != kInterpSegment) continue;
    // Comparing with size - offset avoids the sum offset + filesz, which could overflow for a
    // forged or damaged header.
    if (offset > size || filesz > size - offset) return not_executable("a segment lies outside the file");
    if (ptype == kLoadSegment) {
      // The opposite case is normal: memory beyond the file's part is filled with zeros, as for
      // uninitialised data.
      if (filesz > memsz) return not_executable("a segment is larger on disk than in memory");
      loadable = true;
    }
  }
  if (!loadable) return not_executable("nothing to load");
  return ok();
}

}  // namespace

Status check_executable(std::string_view data) {
  // The reader repeats the bounds check itself, because substr() would quietly shorten a range
  // that runs past the end.
  return check_elf(data.size(), [&](std::uint64_t offset, std::size_t n, std::string& out) {
    if (offset > data.size() || n > data.size() - offset) return false;
    out.assign(data.substr(static_cast<std::size_t>(offset), n));
    return true;
  });
}

// `size` is taken from the caller and is not compared with the file here; download_and_install()
// has done that with fstat before.
Status check_executable_file(int fd, std::uint64_t size) {
  return check_elf(size, [&](std::uint64_t offset, std::size_t n, std::string& out) {
    if (offset > size || n > size - offset) return false;
    out.resize(n);
    return file_io::read_exact_at(fd, offset, out.data(), n).ok();
  });
}

namespace {

// Writes a new file beside `exe` with `fill(fd)`, syncs it and renames it over `exe`.
// A failed install removes its temporary and leaves `exe` as it was.
Status replace_with(const fs::path& exe, const std::function<Status(int)>& fill) {
  fs::path dir = exe.parent_path();
  auto tmp = file_io::Temporary::create_hidden(exe);
  if (!tmp) return err("Failed to install the update into " + dir.string() + ": " + tmp.error());
  auto fail = [](const std::string& what, int e) {
    return err("Failed to install the update: " + what + ": " + file_io::errno_text(e));
  };
  // Passed on unchanged, since the fill functions already put the "Failed to install the update"
  // prefix on their errors.
  if (Status filled = fill(tmp->fd()); !filled) return filled;
  // Set before the file is placed, so the program never appears under its final name without its
  // execute permission.
  if (fchmod(tmp->fd(), 0755) != 0) return fail("set permissions", errno);
  // The result has the opposite sense of a Status: a value means failure and names the step and
  // its cause.
  if (auto placed = tmp->sync_and_place()) {
    if (std::string_view(placed->step) == "rename")
      return err("Failed to install the update over " + exe.string() + ": " + placed->cause);
    return err("Failed to install the update: " + std::string(placed->step) + ": " + placed->cause);
  }
  return ok();
}

Status write_all(int fd, const char* p, std::size_t n) {
  if (auto w = file_io::write_all(fd, p, n); !w) return err("Failed to install the update: write: " + w.error());
  return ok();
}

}  // namespace

Status replace_executable(const fs::path& exe, std::string_view data) {
  return replace_with(exe, [&](int fd) { return write_all(fd, data.data(), data.size()); });
}

// Copies the content because the download has no name that could be renamed, and its directory may
// be on another file system than `exe`. `from` stays open and belongs to the caller.
Status replace_executable_from_file(const fs::path& exe, int from, std::uint64_t size) {
  return replace_with(exe, [&](int fd) -> Status {
    std::vector<char> buf(kReadChunk);
    for (std::uint64_t at = 0; at < size;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
      if (auto r = file_io::read_exact_at(from, at, buf.data(), n); !r)
        return err("Failed to install the update: read: " + r.error());
      if (Status w = write_all(fd, buf.data(), n); !w) return w;
      at += n;
    }
    return ok();
  });
}

namespace {

// `cancel` is the flag that client_for() registers as callback data; the four byte counts are not
// used.
int on_transfer_progress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Called at least once a second, also while nothing arrives: a non-zero answer ends
  // the transfer.
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

// The client keeps a bare pointer to the cancel flag, so `transport` must keep that flag alive
// until the transfer has ended.
Result<http::Client> client_for(const std::string& url, const Transport& transport) {
  auto address = http::parse_address(url);
  if (!address) return err("Invalid update address " + url + ": " + address.error());
  if (address->scheme != "https" && !(transport.allow_http && address->scheme == "http"))
    return err("Update addresses must use https: " + url);
  auto client = http::Client::create();
  if (!client) return err(client.error());
  CURL* h = client->handle();
  const char* protocols = transport.allow_http ? "http,https" : "https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // The scheme check above sees only the first address. This applies the same limit to redirects,
  // so an https address cannot lead to plain http unless allow_http is set.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // A transfer that stalls (nothing received for the stall time, connecting included)
  // fails instead of holding its worker for ever.
  client->set_stall_timeout(transport.stall_timeout);
  if (transport.cancel) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(transport.cancel.get()));
    // libcurl calls the progress function only when this option is 0; without it the cancel flag
    // would go unnoticed during a transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  client->set_url(*address);
  return client;
}

// Without a flag a transfer cannot be cancelled.
bool cancelled(const Transport& t) { return t.cancel && t.cancel->load(); }

}  // namespace

Result<std::string> Fetcher::get_text(const std::string& url) const {
  auto client = client_for(url, transport);
  if (!client) return err(client.error());
  client->set_timeout(std::chrono::seconds(30));
  std::string body;
  auto out = client->perform([&](std::string_view chunk) {
    // Tested before appending, so `body` never grows beyond 4 MiB. Returning false stops the
    // transfer.
    if (body.size() + chunk.size() > 4 * 1024 * 1024) return false;  // a manifest is small
    body.append(chunk);
    return true;
  });
  if (out.stopped) return err("The update manifest is too large");
  // Comes before the general failure, so a cancelled fetch is reported as such. A flag set just
  // after a complete fetch also counts as a cancellation.
  if (cancelled(transport)) return err("Fetching the update manifest was cancelled");
  if (!out.ok) return err("Failed to fetch the update manifest: " + out.error);
  if (out.status < 200 || out.status >= 300)
    return err("Failed to fetch the update manifest: status " + std::to_string(out.status));
  return body;
}

// Appends the body to `fd` and returns the number of bytes written. On success on_start has run
// exactly once, before any on_chunk. Both callbacks are called without a test, so they must be
// set.
Result<std::uint64_t> Fetcher::download(const std::string& url, int fd, const std::function<void(std::uint64_t)>& on_start,
                                        const std::function<void(std::uint64_t)>& on_chunk) const {
  auto client = client_for(url, transport);
  if (!client) return err(client.error());
  bool started = false;
  bool write_failed = false;
  std::string write_error;
  std::uint64_t written = 0;
  auto result = client->perform([&](std::string_view chunk) {
    long status = client->current_status();
    // Returning true lets the error page run out unstored, so the failure is reported below by its
    // status code.
    if (status < 200 || status >= 300) return true;  // an error page: not the package
    if (!started) {
      started = true;
      curl_off_t length = -1;
      curl_easy_getinfo(client->handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // libcurl gives -1 when the server sent no length; on_start then gets 0, which stands for an
      // unknown size.
      on_start(length > 0 ? static_cast<std::uint64_t>(length) : 0);
    }
    if (auto w = file_io::write_all(fd, chunk.data(), chunk.size()); !w) {
      write_failed = true;
      write_error = w.error();
      return false;
    }
    written += chunk.size();
    on_chunk(chunk.size());
    return true;
  });
  // A failed write also ends the transfer, so it is tested first; otherwise a full disk would be
  // reported as a download error.
  if (write_failed) return err("Failed to store the update: " + write_error);
  if (cancelled(transport)) return err("The update download was cancelled");
  if (!result.ok) {
    if (result.stalled)
      return err("The update download stalled: nothing arrived for " + std::to_string(transport.stall_timeout.count()) +
                 " s");
    return err("Failed to download the update: " + result.error);
  }
  if (result.status < 200 || result.status >= 300)
    return err("Failed to download the update: status " + std::to_string(result.status));
  // An empty body delivers no chunk, so the start is announced here.
  if (!started) on_start(0);
  return written;
}

Status download_and_install(const Update& u, std::string_view pubkey_b64, const fs::path& work_dir, const fs::path& exe,
                            const Fetcher& fetcher, const InstallProgress& progress) {
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  if (ec) return err("Failed to create " + work_dir.string() + ": " + ec.message());
  // An unnamed file: nothing else can open, change or leave it behind.
  std::string tmpl = (work_dir / "download-XXXXXX").string();
  // mkostemp writes the chosen name into `tmpl`, which the unlink below needs. O_CLOEXEC keeps the
  // descriptor out of programs this process starts.
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return err("Failed to create a file in " + work_dir.string() + ": " + file_io::errno_text(errno));
  unlink(tmpl.c_str());
  // Closes the descriptor on every return path. As the file has no name, closing it also frees its
  // disk space.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  auto size = fetcher.download(u.url, fd, progress.started, progress.chunk);
  if (!size) return err(size.error());
  if (progress.finished) progress.finished();
  struct stat st{};
  // Compares the file's real length with the bytes counted during the download, because every
  // later step takes `*size` as the length.
  if (fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != *size)
    return err("Failed to store the update: the file has an unexpected size");

  std::string trusted;
  if (Status verified = verify_signature_file(fd, *size, u.signature, pubkey_b64, &trusted); !verified) return verified;
  // The version is read from the signed comment, as the manifest's own version is not covered by
  // this signature.
  auto declared = declared_version(trusted);
  if (!declared) return err(declared.error());
  auto same = compare_versions(*declared, u.version);
  // An older package, validly signed as 1.3.0 but offered in a manifest as 1.5.0, is refused here.
  if (!same || *same != 0)
    return err("The update package was signed as version " + *declared + ", not " + u.version);
  // Repeats the manifest's test with the signed version, so this function refuses a downgrade or
  // reinstall even if the Update did not come from read_manifest().
  auto newer = compare_versions(*declared, u.current_version);
  if (!newer || *newer <= 0)
    return err("The update package's version " + *declared + " is not newer than " + u.current_version);
  // A valid signature does not show that the file can run on this machine, so its form is checked
  // before the working executable is replaced.
  if (Status runnable = check_executable_file(fd, *size); !runnable) return runnable;
  return replace_executable_from_file(exe, fd, *size);
}

}  // namespace tessaline::shell::updater
