// The updater's pieces: version order, manifests, minisign signatures made with
// the minisign tool at test time ("ED" prehashed and legacy "Ed"), the executable
// check and the atomic replacement.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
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

// Reads until the stream ends instead of asking for a size first, so it also works on /proc files.
// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier contents. The temporary stream is destroyed at the end of the statement, so
// the data is flushed and the file closed before the caller reads or signs it.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A minisign key pair in `dir`; the public key as the application configures it.
std::string make_key(const fs::path& dir) {
  fs::create_directories(dir);
  // -W makes a key without a password, so neither this nor a later signing stops at a prompt; -f
  // overwrites an existing pair. EXPECT rather than ASSERT, because ASSERT's bare return does not
  // compile in a function that returns a value.
  EXPECT_EQ(quiet("minisign -G -W -f -p " + (dir / "key.pub").string() + " -s " + (dir / "key.sec").string()), 0)
      << "minisign is needed (scripts/setup.sh installs it)";
  return b64(slurp(dir / "key.pub"));
}

// The release step's trusted comment (packaging/sign-update.sh).
std::string release_comment(const std::string& version) {
  return "timestamp:1765000000\tfile:tessaline\tversion:" + version;
}

std::string sign(const fs::path& key_dir, const fs::path& file, bool legacy,
                 const std::string& comment = release_comment("1.4.0")) {
  fs::path sig = file.string() + ".minisig";
  // The comment passes through the shell as a printf format inside single quotes, so it must
  // contain no percent sign, backslash or single quote. The double quotes around the substitution
  // keep its tabs intact.
  EXPECT_EQ(quiet("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (key_dir / "key.sec").string() + " -m " +
                file.string() + " -x " + sig.string() + " -t \"$(printf '" + comment + "')\""),
            0);
  return b64(slurp(sig));
}

TEST(ShellUpdater, ComparesSemanticVersions) {
  // `order` is the expected sign of a against b. Numbers compare as numbers, so 10 beats 6 and
  // beta.10 beats beta.2; a pre-release ranks below its release, a word above a number (alpha over
  // 1), and build metadata does not count.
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
    // Reduces the result to -1, 0 or 1, so the test depends on its sign and not its magnitude.
    EXPECT_EQ(*r > 0 ? 1 : (*r < 0 ? -1 : 0), c.order) << c.a << " vs " << c.b;
  }
  // Malformed versions are errors rather than being padded or guessed: a missing part, a letter
  // for a number, nothing at all, an empty pre-release, an empty middle part.
  for (const char* bad : {"1.3", "1.3.x", "", "1.3.6-", "1..3"}) EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
}

TEST(ShellUpdater, ReadsTheManifestForThisPlatform) {
  Json m = Json::parse(R"({"version": "1.3.10", "notes": "Fixes", "pub_date": "2026-12-01T10:00:00Z",
      "platforms": {"linux-x86_64": {"signature": "c2ln", "url": "https://example.invalid/tessaline"},
                    "darwin-aarch64": {"signature": "x", "url": "https://example.invalid/mac"}}})");
  // The result has three outcomes: an error for an unusable manifest, an empty optional when there
  // is nothing newer, and a filled one for an update. Hence the two separate checks here.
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
  // The manifest still announces a newer version, but without an entry for this platform that is
  // an error, not "no update".
  EXPECT_FALSE(read_manifest(m, "1.3.6"));
  EXPECT_FALSE(read_manifest(Json::parse(R"({"notes": "x"})"), "1.3.6"));
}

TEST(ShellUpdater, VerifiesMinisignSignatures) {
  // sodium_init returns 0 the first time, 1 when it has already run in this process and -1 on
  // failure, so any non-negative value will do.
  ASSERT_GE(sodium_init(), 0);
  TempDir tmp;
  std::string key = make_key(tmp / "key");
  std::string other_key = make_key(tmp / "other");
  // The configured form: minisign's public-key file, base64. Its comment line names the
  // key id without leading zeros, so the length varies from key to key; the key line
  // is always 56 characters (42 bytes).
  std::string pub = slurp(tmp / "key" / "key.pub");
  EXPECT_EQ(key, b64(pub));
  // The right side is the first 56 characters after the comment line plus one newline. Equality
  // therefore shows that exactly one line of that length follows: 42 bytes at 4 characters per 3
  // bytes, with no padding.
  EXPECT_EQ(pub.substr(pub.find('\n') + 1), pub.substr(pub.find('\n') + 1, 56) + "\n") << pub;
  fs::path pkg = tmp / "package";
  // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
  // of the escape. The package is 4 + 4000 bytes.
  spit(pkg, std::string("\x7f" "ELF", 4) + std::string(4000, 'x'));
  std::string data = slurp(pkg);

  std::string prehashed = sign(tmp / "key", pkg, false);
  std::string legacy = sign(tmp / "key", pkg, true);
  // The message after << is evaluated only when the expectation fails, so error() is not called on
  // a success.
  EXPECT_TRUE(verify_signature(data, prehashed, key)) << verify_signature(data, prehashed, key).error();
  EXPECT_TRUE(verify_signature(data, legacy, key)) << verify_signature(data, legacy, key).error();

  std::string tampered = data;
  // Flips one bit and keeps the length, so the refusals below must come from the contents.
  tampered[100] ^= 1;
  EXPECT_FALSE(verify_signature(tampered, prehashed, key));
  EXPECT_FALSE(verify_signature(tampered, legacy, key));
  EXPECT_FALSE(verify_signature(data, prehashed, other_key));

  // The same from the file itself, with the trusted comment handed back.
  int fd = open(pkg.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // All the calls share one descriptor and nothing rewinds it between them, so verification must
  // work wherever an earlier call left the file offset.
  for (const std::string* sig : {&prehashed, &legacy}) {
    std::string comment;
    EXPECT_TRUE(verify_signature_file(fd, data.size(), *sig, key, &comment));
    EXPECT_EQ(comment, release_comment("1.4.0"));
    EXPECT_FALSE(verify_signature_file(fd, data.size() - 1, *sig, key));  // a shorter file
    EXPECT_FALSE(verify_signature_file(fd, data.size(), *sig, other_key));
  }
  close(fd);

  // The trusted comment is covered by the global signature.
  std::string sig_file;
  sig_file = slurp(pkg.string() + ".minisig");  // the legacy one, the last made
  auto pos = sig_file.find("version:1.4.0");
  ASSERT_NE(pos, std::string::npos);
  // Both texts are 13 characters long, so the file keeps its layout and the signature over the
  // package still matches; what no longer fits is the comment.
  sig_file.replace(pos, 13, "version:9.9.9");
  EXPECT_FALSE(verify_signature(data, b64(sig_file), key));
  EXPECT_FALSE(verify_signature(data, "not base64!", key));
  EXPECT_FALSE(verify_signature(data, prehashed, "bm90IGEga2V5"));
}

TEST(ShellUpdater, ReadsTheVersionATrustedCommentDeclares) {
  // Fields are separated by tabs and may come in any order. The version counts only as a field
  // that starts with "version:", so "file:version:1.4.0" declares none, and its value must be a
  // complete version, so 1.4 is refused.
  struct Case {
    const char* comment;
    const char* version;  // null: refused
  } cases[] = {
      {"timestamp:1765000000\tfile:tessaline\tversion:1.4.0", "1.4.0"},
      {"version:2.0.0-beta.1\tfile:tessaline", "2.0.0-beta.1"},
      {"timestamp:1765000000\tfile:tessaline\thashed", nullptr},  // minisign's own comment
      {"tessaline 1.4.0", nullptr},
      {"timestamp:1\tversion:", nullptr},
      {"timestamp:1\tversion:1.4", nullptr},
      {"file:version:1.4.0", nullptr},
  };
  for (const auto& c : cases) {
    auto v = declared_version(c.comment);
    if (c.version) {
      ASSERT_TRUE(v) << c.comment << ": " << v.error();
      EXPECT_EQ(*v, c.version) << c.comment;
    } else {
      EXPECT_FALSE(v) << c.comment << " gave " << *v;
    }
  }
}

TEST(ShellUpdater, ChecksAndReplacesTheExecutable) {
  TempDir tmp;
  // The running test program serves as a real executable for this machine, with complete headers
  // and segments to cut down or alter below.
  std::string self = slurp("/proc/self/exe");
  EXPECT_TRUE(check_executable(self));
  std::string arm = self;
  // e_machine is the two bytes at offset 18, low byte first, so 183 goes in the first and 0 in the
  // second.
  arm[18] = static_cast<char>(183);  // EM_AARCH64
  arm[19] = 0;
  // What passes only a glance at the first bytes is refused: the whole header and the
  // program headers, with their segments, must be there.
  std::string no_segments = self.substr(0, 64);
  // Here the 64-byte ELF header is complete and consistent but declares no program headers,
  // whereas the plain 64-byte cut below still promises headers that are missing. The explicit
  // length is needed because a "\0" literal would convert to an empty string.
  no_segments.replace(56, 2, std::string(2, '\0'));  // e_phnum 0
  // Each case breaks one property of a valid program. In the last two, byte 4 is the ELF class (1
  // means 32-bit) and byte 6 the ELF version, for which 1 is the valid value.
  struct Case {
    const char* what;
    std::string data;
  } refused[] = {
      {"a script", "#!/bin/sh\necho hi\n"},
      {"another machine", arm},
      {"the first 64 bytes", self.substr(0, 64)},
      {"a header without program headers", no_segments},
      {"the first 4 KiB", self.substr(0, 4096)},
      {"a 32-bit class", [&] { std::string d = self; d[4] = 1; return d; }()},
      {"an unknown ELF version", [&] { std::string d = self; d[6] = 2; return d; }()},
  };
  for (const auto& c : refused) EXPECT_FALSE(check_executable(c.data)) << c.what;
  {
    fs::path copy = tmp / "first-4k";
    spit(copy, self.substr(0, 4096));
    int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    // The size passed equals the file's real size, so the refusal comes from the truncated program
    // and not from a length mismatch.
    EXPECT_FALSE(check_executable_file(fd, 4096));
    close(fd);
    fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(check_executable_file(fd, self.size())) << check_executable_file(fd, self.size()).error();
    close(fd);
  }

  fs::path exe = tmp / "bin" / "tessaline";
  fs::create_directories(exe.parent_path());
  spit(exe, "old");
  ASSERT_TRUE(replace_executable(exe, "new contents"));
  EXPECT_EQ(slurp(exe), "new contents");
  struct stat st{};
  stat(exe.c_str(), &st);
  // The old file was written by spit without execute bits, so the replacement has to set the mode
  // itself rather than inherit it.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // One entry in the folder means that no temporary file was left beside the program.
  EXPECT_EQ(std::distance(fs::directory_iterator(exe.parent_path()), fs::directory_iterator()), 1);

  EXPECT_FALSE(replace_executable("/proc/self/no-such-folder/tessaline", "x"));
  if (geteuid() != 0) {  // permissions do not bind root
    // Creating or renaming a file needs write permission on its folder, so 0555 there blocks the
    // replacement whatever the file's own mode. It is restored afterwards so the folder can be
    // cleaned up.
    chmod(exe.parent_path().c_str(), 0555);
    EXPECT_FALSE(replace_executable(exe, "newer"));
    chmod(exe.parent_path().c_str(), 0755);
    EXPECT_EQ(slurp(exe), "new contents");
  }
}



// The whole install over a loopback server: the package streams to disk, the version
// its signature declares must be the update's and newer than the running one, a
// stalled download fails within its bound, and a cancelled one ends at once.
class UpdaterInstall : public ::testing::Test {
 protected:
  // Order matters: the port is bound first so that `base` is known, the routes are registered
  // before the thread starts to listen, and the test goes on only once the server is running.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    key = make_key(tmp / "key");
    port = server.bind_to_any_port("127.0.0.1");
    base = "http://127.0.0.1:" + std::to_string(port);
    server.Get(R"(/package/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      fs::path file = tmp / req.matches[1].str();
      auto size = fs::file_size(file);
      // The provider is called again with a growing offset until `size` bytes are sent. It
      // captures the path by value because it runs after this handler has returned.
      res.set_content_provider(size, "application/octet-stream",
                               [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::ifstream in(file, std::ios::binary);
                                 in.seekg(static_cast<std::streamoff>(offset));
                                 // At most 1 MiB per call. The server shares the process whose
                                 // peak memory the large-package test measures, so reading the
                                 // file whole here would spoil that figure.
                                 std::vector<char> buf(std::min<std::size_t>(length, 1 << 20));
                                 in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                 sink.write(buf.data(), static_cast<std::size_t>(in.gcount()));
                                 return true;
                               });
    });
    // Sends a little, then nothing until the test ends (at most 30 s).
    server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          std::string some(1000, 'x');
          sink.write(some.data(), some.size());
          return true;
        }
        // Checks the flag every 100 ms, so TearDown waits for about one step rather than the full
        // 300.
        for (int i = 0; i < 300 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sink.done();
        return true;
      });
    });
    serving = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    exe = tmp / "bin" / "tessaline";
    fs::create_directories(exe.parent_path());
    spit(exe, "the running program");
  }
  void TearDown() override {
    // Set before stopping the server: a handler still inside the stall would otherwise hold up the
    // join for up to 30 s.
    stopping = true;
    server.stop();
    // TearDown also runs when SetUp stopped at a failed assertion, before the thread was started.
    if (serving.joinable()) serving.join();
  }

  // A package made from this test's own executable (a real ELF) plus `padding` zero
  // bytes, signed as `version`.
  Update package(const std::string& name, const std::string& version, std::uint64_t padding = 0,
                 const std::string& comment = "") {
    fs::path file = tmp / name;
    fs::copy_file("/proc/self/exe", file, fs::copy_options::overwrite_existing);
    // Growing the file appends zeros and leaves the ELF headers alone, so it still passes as an
    // executable. It must happen before signing, since the signature covers the final bytes.
    if (padding) fs::resize_file(file, fs::file_size(file) + padding);
    Update u;
    u.version = version;
    u.current_version = "1.3.6";
    u.url = base + "/package/" + name;
    u.signature = sign(tmp / "key", file, false, comment.empty() ? release_comment(version) : comment);
    return u;
  }

  // Runs the real install against the fixture's key, work folder and target file. Plain HTTP has
  // to be allowed because the loopback server has no TLS; the transport is taken by value, so the
  // caller's copy stays unchanged.
  Status install(const Update& u, Transport transport = {}) {
    transport.allow_http = true;
    InstallProgress progress{[](std::uint64_t) {}, [](std::uint64_t) {}, [] {}};
    return download_and_install(u, key, tmp / "updates", exe, Fetcher{transport}, progress);
  }

  // Declared first and so destroyed last, after the server and the thread that use the files in
  // it.
  TempDir tmp;
  std::string key;
  httplib::Server server;
  int port = 0;
  std::string base;
  std::thread serving;
  // Atomic because the test's thread sets it while a server thread polls it.
  std::atomic<bool> stopping{false};
  fs::path exe;
};

TEST_F(UpdaterInstall, InstallsOnlyUnderTheVersionTheSignatureDeclares) {
  Update good = package("good", "1.4.0");
  // Shares the URL and signature of `good`; the label is the one difference, so the signature
  // itself verifies and the refusal must come from comparing the two versions.
  Update replayed = good;  // an old, validly signed package offered as a newer release
  replayed.version = "99.0.0";
  // Label and signature agree on 1.3.0 here, so what stops it is the comparison with the running
  // 1.3.6.
  Update older = package("older", "1.3.0");  // a signed downgrade
  older.version = "1.3.0";
  Update unversioned = package("unversioned", "1.4.0", 0, "timestamp:1765000000\tfile:tessaline");
  Update equal = package("equal", "1.3.6");
  struct Case {
    const char* what;
    const Update* update;
    // Part of the expected message, which shows that each update is refused for its own reason and
    // not by some unrelated failure.
    const char* error;
  } refused[] = {
      {"replay under a new label", &replayed, "signed as version 1.4.0, not 99.0.0"},
      {"downgrade", &older, "not newer than 1.3.6"},
      {"the running version", &equal, "not newer than 1.3.6"},
      {"no declared version", &unversioned, "declares no version"},
  };
  for (const auto& c : refused) {
    Status s = install(*c.update);
    ASSERT_FALSE(s) << c.what;
    EXPECT_NE(s.error().find(c.error), std::string::npos) << c.what << ": " << s.error();
    EXPECT_EQ(slurp(exe), "the running program") << c.what;
  }
  Status s = install(good);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(slurp(exe), slurp("/proc/self/exe"));

  // The release step's own output: its manifest offers the package, which installs.
  fs::path released = tmp / "released";
  fs::copy_file("/proc/self/exe", released);
  fs::path manifest = tmp / "latest.json";
  ASSERT_EQ(quiet("(" + std::string(TESSALINE_SOURCE_DIR) + "/packaging/sign-update.sh " + released.string() + " 1.5.0 " +
                  (tmp / "key" / "key.sec").string() + " " + base + "/package/released 'Notes' > " + manifest.string() + ")"),
            0);
  auto offered = read_manifest(Json::parse(slurp(manifest)), "1.3.6");
  ASSERT_TRUE(offered && offered->has_value()) << slurp(manifest);
  EXPECT_EQ((*offered)->version, "1.5.0");
  // `good` and `released` are copies of the same program, so without this reset the comparison
  // below would pass even if the second install wrote nothing.
  spit(exe, "the running program");
  s = install(**offered);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(slurp(exe), slurp(released));
  // Nothing is left in the work folder (the download had no name).
  EXPECT_TRUE(fs::is_empty(tmp / "updates"));
  EXPECT_EQ(std::distance(fs::directory_iterator(exe.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(UpdaterInstall, AStalledDownloadFailsAndACancelledOneEndsAtOnce) {
  Update stalled;
  stalled.version = "1.4.0";
  stalled.current_version = "1.3.6";
  stalled.url = base + "/stall";
  // The download fails before any signature could be checked, so this need not be a real one.
  stalled.signature = "unused";
  Transport transport;
  // Far below the 30 s for which the server holds the connection, so the client's own limit is
  // what ends the download.
  transport.stall_timeout = std::chrono::seconds(1);
  Status s = install(stalled, transport);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("stalled"), std::string::npos) << s.error();

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Longer than the server's 30 s hold, so the stall limit cannot be what ends this attempt.
  transport.stall_timeout = std::chrono::seconds(60);
  transport.cancel = cancel;
  std::thread quitter([cancel] {
    // Gives the download time to start and reach the silent phase before it is cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel->store(true);
  });
  s = install(stalled, transport);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  quitter.join();
  // Not the stall, which would take a minute: the cancellation ended it.
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("cancelled"), std::string::npos) << s.error();
  EXPECT_EQ(slurp(exe), "the running program");
}

// Peak resident memory of this process since the last reset (kB).
long peak_rss_kb() {
  // The number follows the 6 characters of "VmHWM:"; stol skips the blanks before it and stops at
  // the unit. Without such a line the result is -1, which the caller's check for a positive value
  // catches.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(UpdaterInstall, ALargePackageInstallsWithBoundedMemory) {
  if (shell_testing::kSlow > 1) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory: peaks mean nothing there";
  constexpr std::uint64_t kPadding = 600ull << 20;
  Update big = package("big", "1.4.0", kPadding);
  // Done after the package is built and signed, so that work does not count. The temporary stream
  // closes at the end of the statement, which puts the reset before the first reading.
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  long before = peak_rss_kb();
  ASSERT_GT(before, 0);
  Status s = install(big);
  // Read straight after the install, before the checks below can add to the peak.
  long grew_kb = peak_rss_kb() - before;
  ASSERT_TRUE(s) << s.error();
  // Compares sizes rather than contents, as slurp would load more than 600 MiB twice.
  EXPECT_EQ(fs::file_size(exe), fs::file_size(tmp / "big"));
  // 64 * 1024 kB is 64 MiB, about a tenth of the package, so holding the whole download in memory
  // at any step would exceed it. The server's own buffers count towards the figure too.
  EXPECT_LT(grew_kb, 64 * 1024) << "the install's peak grew by " << grew_kb / 1024 << " MiB";
  std::printf("a %llu MiB package: peak memory grew by %ld MiB\n",
              static_cast<unsigned long long>(fs::file_size(exe) >> 20), grew_kb / 1024);
}

}  // namespace
