/*
 * Checks the parsing of public keys and the verification of signature files, first with keys made
 * in the test and then against the minisign program where it is installed. A configured key is
 * parsed once, and verification then takes that key, the text of a signature file and the data,
 * and gives back the trusted comment or an error that names the failed check. Signatures come in a
 * prehashed form, marked "ED", and a legacy form, marked "Ed", and both have to verify. The
 * exchange with the tool goes through files in a Sandbox.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/updater/minisign.hpp"
#include "support/sandbox.hpp"
#include "support/update_feed.hpp"

namespace kestro::updater {
namespace {

// The newline at the end counts as data: the "flipped byte" case changes only that character, to a
// carriage return, and keeps the length of 18 bytes.
const std::string kData = "the package bytes\n";

TEST(Minisign, VerifiesBothFormsAndNamesTheFailedCheck) {
  test::TestSigningKey signer;
  test::TestSigningKey other;
  const auto key = parse_public_key(signer.public_key_config());
  ASSERT_TRUE(key) << key.error();
  auto edited = signer.sign(kData);
  // Puts a 2 in front of the digits, so 1765000000 becomes 21765000000. The signature over the
  // data still holds, and only the check of the trusted comment can fail.
  edited.replace(edited.find("timestamp:"), 10, "timestamp:2");
  auto swapped_algorithm = signer.sign(kData, false);
  // A legacy signature claimed to be over the digest fails.
  const auto line_end = swapped_algorithm.find('\n') + 1;
  {
    auto raw = *base64_decode(swapped_algorithm.substr(line_end, swapped_algorithm.find('\n', line_end) - line_end));
    // The decoded line begins with the two algorithm letters, so changing the second one turns
    // "Ed" into "ED" and leaves the key id and signature bytes alone.
    raw[1] = 'D';
    swapped_algorithm.replace(line_end, swapped_algorithm.find('\n', line_end) - line_end, base64_encode(raw));
  }
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::string error;  // empty: verifies
  };
  // The "unknown algorithm" line decodes to 2 + 72 = 74 bytes, the full length of a minisign
  // signature record, so its letters are what is wrong with it and not its size.
  const Case cases[] = {
      {"prehashed", signer.sign(kData), kData, ""},
      {"legacy", signer.sign(kData, false), kData, ""},
      {"CRLF line ends",
       [&] {
         auto s = signer.sign(kData);
         // After the insertion the newline stands at p + 1, so a step of 2 passes both characters.
         // With "a\nb\n", p is 1, then 3, and the next newline is found at 4; a smaller step would
         // find the same newline again.
         for (std::size_t p = 0; (p = s.find('\n', p)) != std::string::npos; p += 2) s.insert(p, "\r");
         return s;
       }(),
       kData, ""},
      {"flipped byte", signer.sign(kData), "the package bytes\r", "signature verification failed"},
      {"flipped byte, legacy", signer.sign(kData, false), "The package bytes\n", "signature verification failed"},
      {"algorithm swapped", swapped_algorithm, kData, "signature verification failed"},
      {"another key", other.sign(kData), kData, "the package is signed with another key ("},
      {"trusted comment edited", edited, kData, "trusted comment verification failed"},
      {"empty", "", kData, "malformed signature: not a minisign signature file"},
      {"three lines", "untrusted comment: a\nAAAA\ntrusted comment: b\n", kData,
       "malformed signature: not a minisign signature file"},
      {"signature line not base64", "untrusted comment: a\n!!!\ntrusted comment: b\nAAAA\n", kData,
       "malformed signature: bad signature line"},
      {"unknown algorithm",
       "untrusted comment: a\n" + base64_encode("EX" + std::string(72, 'x')) + "\ntrusted comment: b\nAAAA\n", kData,
       "malformed signature: unsupported signature algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = verify_signature(*key, c.signature, c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      // The result is the bare trusted comment, without its label and, in the CRLF case, without a
      // carriage return at its end.
      EXPECT_EQ(*r, "timestamp:1765000000\tfile:kestro-launcher.tar.gz");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
}

TEST(Minisign, PublicKeyMustBeAWholeKeyFile) {
  test::TestSigningKey signer;
  const std::string line = *base64_decode(signer.public_key_config());
  // Takes the second line without its newline. For "c\nK\n" the size is 4 and the first newline is
  // at 1, so one character is taken from position 2: "K".
  const std::string key_line = line.substr(line.find('\n') + 1, line.size() - line.find('\n') - 2);
  struct Case {
    const char* name;
    std::string configured;
    std::string error;
  };
  // The "short key" line has the right leading letters, but it decodes to 6 bytes where a minisign
  // key record has 42.
  const Case cases[] = {
      {"empty", "", "no public key is configured"},
      {"not base64", "not base64!", "the public key is not base64 text"},
      {"key line only", base64_encode(key_line + "\n"), "the public key is not a minisign public-key file"},
      {"short key", base64_encode("untrusted comment: k\n" + base64_encode("Ed1234") + "\n"),
       "the public key line is not an Ed25519 minisign key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_public_key(c.configured);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The untouched key still parses, so the refusals above come from the changed input and not from
  // the key maker.
  EXPECT_TRUE(parse_public_key(signer.public_key_config()));
}

// Our files against the minisign tool's, both ways.
TEST(Minisign, AgreesWithTheMinisignTool) {
  // The shell reports failure when the program is not on the path, and the test is then skipped
  // instead of failed.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  test::Sandbox sandbox;
  const auto dir = sandbox.root();
  const auto path = [&](const char* name) { return (dir / name).string(); };
  test::write_file(dir / "data.bin", kData);
  const std::string quiet = " >/dev/null 2>&1";
  // With -W the secret key has no password, so neither this call nor the signing calls below wait
  // at a prompt.
  ASSERT_EQ(std::system(("minisign -G -W -p " + path("tool.pub") + " -s " + path("tool.key") + quiet).c_str()), 0);
  ASSERT_EQ(std::system(("minisign -S -W -s " + path("tool.key") + " -m " + path("data.bin") + " -x " +
                         path("ed.minisig") + " -t 'made by the tool'" + quiet)
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("minisign -S -l -W -s " + path("tool.key") + " -m " + path("data.bin") + " -x " +
                         path("legacy.minisig") + quiet)
                            .c_str()),
            0);
  // The tool writes its key file as plain text, while parse_public_key expects that whole file
  // wrapped in base64.
  const auto key = parse_public_key(base64_encode(test::read_file(dir / "tool.pub")));
  ASSERT_TRUE(key) << key.error();
  const auto prehashed = verify_signature(*key, test::read_file(dir / "ed.minisig"), kData);
  ASSERT_TRUE(prehashed) << prehashed.error();
  EXPECT_EQ(*prehashed, "made by the tool");
  EXPECT_TRUE(verify_signature(*key, test::read_file(dir / "legacy.minisig"), kData));
  EXPECT_FALSE(verify_signature(*key, test::read_file(dir / "ed.minisig"), kData + "x"));

  test::TestSigningKey ours;
  test::write_file(dir / "ours.pub", *base64_decode(ours.public_key_config()));
  for (const bool prehashed_form : {true, false}) {
    test::write_file(dir / "ours.minisig", ours.sign(kData, prehashed_form));
    // The tool's exit status is the verdict: it is 0 only when the signature verifies.
    EXPECT_EQ(std::system(("minisign -V -p " + path("ours.pub") + " -m " + path("data.bin") + " -x " +
                           path("ours.minisig") + quiet)
                              .c_str()),
              0)
        << (prehashed_form ? "ED" : "Ed");
  }
}

}  // namespace
}  // namespace kestro::updater
