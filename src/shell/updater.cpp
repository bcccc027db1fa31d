#include "shell/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "http/client.hpp"

namespace tessaline::shell::updater {

namespace fs = std::filesystem;

namespace {

struct Version {
  std::vector<unsigned long long> core;  // major, minor, patch
  std::vector<std::string> pre;          // pre-release identifiers
};

bool digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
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

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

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

Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va) return err("Invalid version: " + std::string(a));
  if (!vb) return err("Invalid version: " + std::string(b));
  for (std::size_t i = 0; i < 3; ++i)
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  // A pre-release is older than the release; identifiers compare numerically when
  // both are numbers, else as text; numbers sort before text; fewer sorts first.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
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
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

Result<std::optional<Update>> read_manifest(const Json& m, std::string_view current) {
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
    return err("Invalid update manifest: no version");
  Update u;
  u.version = m["version"].get<std::string>();
  auto newer = compare_versions(u.version, current);
  if (!newer) return err("Invalid update manifest: " + newer.error());
  if (*newer <= 0) return std::optional<Update>();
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

Status verify_signature(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64) {
  if (sodium_init() < 0) return err("The signature library is unavailable");
  auto key_file = from_base64(pubkey_b64);
  if (!key_file) return err("The update key is not valid Base64");
  auto key_lines = lines_of(*key_file);
  if (key_lines.size() < 2) return err("The update key is not a minisign public key");
  auto key = from_base64(key_lines[1]);
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0)
    return err("The update key is not a minisign public key");
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);

  auto sig_file = from_base64(signature_b64);
  if (!sig_file) return err("The update signature is not valid Base64");
  auto sig_lines = lines_of(*sig_file);
  if (sig_lines.size() < 4 || sig_lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix)
    return err("The update signature is not a minisign signature");
  auto sig = from_base64(sig_lines[1]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return err("The update signature is not a minisign signature");
  if (sig->compare(2, 8, *key, 2, 8) != 0) return err("The update was signed with another key");
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  const auto* s = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int bad = 1;
  if (alg == "Ed") {
    bad = crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk);
  } else if (alg == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    bad = crypto_sign_verify_detached(s, digest, sizeof digest, pk);
  } else {
    return err("The update signature uses an unknown algorithm");
  }
  if (bad != 0) return err("The update signature does not match the package");

  std::string_view trusted = sig_lines[2].substr(kTrustedPrefix.size());
  auto global = from_base64(sig_lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return err("The update signature is not a minisign signature");
  std::string covered(s, s + crypto_sign_BYTES);
  covered.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(), pk) != 0)
    return err("The update signature's trusted comment does not match");
  return ok();
}

Status check_executable(std::string_view data) {
  // e_ident: magic, class 2 (64-bit), data 1 (little-endian); e_machine 62 (x86-64).
  if (data.size() < 64 || data.compare(0, 4, "\x7f" "ELF") != 0) return err("The update package is not an executable");
  if (data[4] != 2 || data[5] != 1) return err("The update package is not a 64-bit little-endian executable");
  auto type = static_cast<unsigned>(static_cast<unsigned char>(data[16])) |
              static_cast<unsigned>(static_cast<unsigned char>(data[17])) << 8;
  auto machine = static_cast<unsigned>(static_cast<unsigned char>(data[18])) |
                 static_cast<unsigned>(static_cast<unsigned char>(data[19])) << 8;
  if (type != 2 && type != 3) return err("The update package is not an executable");
  if (machine != 62) return err("The update package is not built for x86-64");
  return ok();
}

Status replace_executable(const fs::path& exe, std::string_view data) {
  fs::path dir = exe.parent_path();
  std::string tmpl = (dir / ("." + exe.filename().string() + ".update-XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return err("Failed to install the update into " + dir.string() + ": " + std::strerror(errno));
  auto fail = [&](const char* what, int e) {
    close(fd);
    unlink(tmpl.c_str());
    return err(std::string("Failed to install the update: ") + what + ": " + std::strerror(e));
  };
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fchmod(fd, 0755) != 0) return fail("set permissions", errno);
  if (fsync(fd) != 0) return fail("sync", errno);
  if (close(fd) != 0) {
    unlink(tmpl.c_str());
    return err(std::string("Failed to install the update: close: ") + std::strerror(errno));
  }
  if (rename(tmpl.c_str(), exe.c_str()) != 0) {
    int e = errno;
    unlink(tmpl.c_str());
    return err("Failed to install the update over " + exe.string() + ": " + std::strerror(e));
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return ok();
}

namespace {

Result<http::Client> client_for(const std::string& url, bool allow_http) {
  auto address = http::parse_address(url);
  if (!address) return err("Invalid update address " + url + ": " + address.error());
  if (address->scheme != "https" && !(allow_http && address->scheme == "http"))
    return err("Update addresses must use https: " + url);
  auto client = http::Client::create();
  if (!client) return err(client.error());
  const char* protocols = allow_http ? "http,https" : "https";
  curl_easy_setopt(client->handle(), CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(client->handle(), CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  client->set_url(*address);
  return client;
}

}  // namespace

Result<std::string> Fetcher::get_text(const std::string& url) const {
  auto client = client_for(url, allow_http);
  if (!client) return err(client.error());
  client->set_timeout(std::chrono::seconds(30));
  std::string body;
  auto out = client->perform([&](std::string_view chunk) {
    if (body.size() + chunk.size() > 4 * 1024 * 1024) return false;  // a manifest is small
    body.append(chunk);
    return true;
  });
  if (out.stopped) return err("The update manifest is too large");
  if (!out.ok) return err("Failed to fetch the update manifest: " + out.error);
  if (out.status < 200 || out.status >= 300)
    return err("Failed to fetch the update manifest: status " + std::to_string(out.status));
  return body;
}

Status Fetcher::download(const std::string& url, const fs::path& path, const std::function<void(std::uint64_t)>& on_start,
                         const std::function<void(std::uint64_t)>& on_chunk) const {
  auto client = client_for(url, allow_http);
  if (!client) return err(client.error());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return err("Failed to create " + path.string() + ": " + std::strerror(errno));
  bool started = false;
  auto result = client->perform([&](std::string_view chunk) {
    long status = client->current_status();
    if (status < 200 || status >= 300) return true;  // an error page: not the package
    if (!started) {
      started = true;
      curl_off_t length = -1;
      curl_easy_getinfo(client->handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      on_start(length > 0 ? static_cast<std::uint64_t>(length) : 0);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) return false;
    on_chunk(chunk.size());
    return true;
  });
  out.close();
  if (result.stopped || !out) return err("Failed to write " + path.string());
  if (!result.ok) return err("Failed to download the update: " + result.error);
  if (result.status < 200 || result.status >= 300)
    return err("Failed to download the update: status " + std::to_string(result.status));
  if (!started) on_start(0);
  return ok();
}

}  // namespace tessaline::shell::updater
