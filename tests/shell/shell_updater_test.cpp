// The updater's pieces: version order, manifests, minisign signatures made with
// the minisign tool at test time ("ED" prehashed and legacy "Ed"), the executable
// check and the atomic replacement.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "shell/harness.hpp"
#include "shell/updater.hpp"
#include "support/test_host.hpp"

namespace {

using namespace tessaline;
using namespace tessaline::shell::updater;
using tessaline::shell_testing::b64;
using tessaline::shell_testing::quiet;
using tessaline::testing::TempDir;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A minisign key pair in `dir`; the public key as the application configures it.
std::string make_key(const fs::path& dir) {
  fs::create_directories(dir);
  EXPECT_EQ(quiet("minisign -G -W -f -p " + (dir / "key.pub").string() + " -s " + (dir / "key.sec").string()), 0)
      << "minisign is needed (scripts/setup.sh installs it)";
  return b64(slurp(dir / "key.pub"));
}

std::string sign(const fs::path& key_dir, const fs::path& file, bool legacy, const std::string& comment = "v1.4.0") {
  fs::path sig = file.string() + ".minisig";
  EXPECT_EQ(quiet("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (key_dir / "key.sec").string() + " -m " +
                file.string() + " -x " + sig.string() + " -t " + comment),
            0);
  return b64(slurp(sig));
}

TEST(ShellUpdater, ComparesSemanticVersions) {
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"1.3.10", "1.3.6", 1}, {"1.3.6", "1.3.6", 0},     {"v1.4.0", "1.3.99", 1},     {"2.0.0", "10.0.0", -1},
      {"1.4.0-beta.2", "1.4.0", -1}, {"1.4.0-beta.10", "1.4.0-beta.2", 1}, {"1.4.0-alpha", "1.4.0-1", 1},
      {"1.4.0+build.7", "1.4.0", 0},
  };
  for (const auto& c : cases) {
    auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " " << c.b << ": " << r.error();
    EXPECT_EQ(*r > 0 ? 1 : (*r < 0 ? -1 : 0), c.order) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"1.3", "1.3.x", "", "1.3.6-", "1..3"}) EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
}

TEST(ShellUpdater, ReadsTheManifestForThisPlatform) {
  Json m = Json::parse(R"({"version": "1.3.10", "notes": "Fixes", "pub_date": "2026-12-01T10:00:00Z",
      "platforms": {"linux-x86_64": {"signature": "c2ln", "url": "https://example.invalid/tessaline"},
                    "darwin-aarch64": {"signature": "x", "url": "https://example.invalid/mac"}}})");
  auto u = read_manifest(m, "1.3.6");
  ASSERT_TRUE(u) << u.error();
  ASSERT_TRUE(u->has_value());
  EXPECT_EQ((*u)->version, "1.3.10");
  EXPECT_EQ((*u)->current_version, "1.3.6");
  EXPECT_EQ((*u)->date, "2026-12-01T10:00:00Z");
  EXPECT_EQ((*u)->body, "Fixes");
  EXPECT_EQ((*u)->url, "https://example.invalid/tessaline");

  auto same = read_manifest(m, "1.3.10");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());  // not newer: no update
  m["platforms"].erase("linux-x86_64");
  EXPECT_FALSE(read_manifest(m, "1.3.6"));
  EXPECT_FALSE(read_manifest(Json::parse(R"({"notes": "x"})"), "1.3.6"));
}

TEST(ShellUpdater, VerifiesMinisignSignatures) {
  ASSERT_GE(sodium_init(), 0);
  TempDir tmp;
  std::string key = make_key(tmp / "key");
  std::string other_key = make_key(tmp / "other");
  EXPECT_EQ(key.size(), 152u);  // the configured form
  fs::path pkg = tmp / "package";
  spit(pkg, std::string("\x7f" "ELF", 4) + std::string(4000, 'x'));
  std::string data = slurp(pkg);

  std::string prehashed = sign(tmp / "key", pkg, false);
  std::string legacy = sign(tmp / "key", pkg, true);
  EXPECT_TRUE(verify_signature(data, prehashed, key)) << verify_signature(data, prehashed, key).error();
  EXPECT_TRUE(verify_signature(data, legacy, key)) << verify_signature(data, legacy, key).error();

  std::string tampered = data;
  tampered[100] ^= 1;
  EXPECT_FALSE(verify_signature(tampered, prehashed, key));
  EXPECT_FALSE(verify_signature(tampered, legacy, key));
  EXPECT_FALSE(verify_signature(data, prehashed, other_key));

  // The trusted comment is covered by the global signature.
  std::string sig_file;
  sig_file = slurp(pkg.string() + ".minisig");  // the legacy one, the last made
  auto pos = sig_file.find("v1.4.0");
  ASSERT_NE(pos, std::string::npos);
  sig_file.replace(pos, 6, "v9.9.9");
  EXPECT_FALSE(verify_signature(data, b64(sig_file), key));
  EXPECT_FALSE(verify_signature(data, "not base64!", key));
  EXPECT_FALSE(verify_signature(data, prehashed, "bm90IGEga2V5"));
}

TEST(ShellUpdater, ChecksAndReplacesTheExecutable) {
  TempDir tmp;
  std::string self = slurp("/proc/self/exe");
  EXPECT_TRUE(check_executable(self));
  EXPECT_FALSE(check_executable("#!/bin/sh\necho hi\n"));
  std::string arm = self;
  arm[18] = static_cast<char>(183);  // EM_AARCH64
  arm[19] = 0;
  EXPECT_FALSE(check_executable(arm));

  fs::path exe = tmp / "bin" / "tessaline";
  fs::create_directories(exe.parent_path());
  spit(exe, "old");
  ASSERT_TRUE(replace_executable(exe, "new contents"));
  EXPECT_EQ(slurp(exe), "new contents");
  struct stat st{};
  stat(exe.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(exe.parent_path()), fs::directory_iterator()), 1);

  EXPECT_FALSE(replace_executable("/proc/self/no-such-folder/tessaline", "x"));
  if (geteuid() != 0) {  // permissions do not bind root
    chmod(exe.parent_path().c_str(), 0555);
    EXPECT_FALSE(replace_executable(exe, "newer"));
    chmod(exe.parent_path().c_str(), 0755);
    EXPECT_EQ(slurp(exe), "new contents");
  }
}

}  // namespace
