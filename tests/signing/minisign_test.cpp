/*
 * Tests minisign verification of a package in memory and of a file on disk, in the prehashed and
 * the legacy signature form. The suite signs one package with one key in both forms and keeps a
 * second key for mismatches; the tests then alter the package, the key or lines of the signature
 * file and compare the error text. verify_package takes the signature file wrapped in Base64,
 * while verify_file takes its plain text and returns the trusted comment. Tests that read the
 * .minisig files rely on sign having written them next to the signed file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <span>

#include <fcntl.h>
#include <unistd.h>

#include "install/package.hpp"
#include "signing/minisign.hpp"
#include "updater/fixtures.hpp"

namespace ardovane::updater {
namespace {

using testing::base64;
using testing::read_file;
using testing::SigningKey;
using testing::TempDirectory;
using testing::write_file;

// A view without a copy: the string must outlive the use of the span.
std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The keys, the package and its two signatures are made once and shared, so tests work on copies
// when they need altered data.
class Minisign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory = new TempDirectory();
        key = new SigningKey(directory->path() / "key");
        other_key = new SigningKey(directory->path() / "other");
        write_file(directory->path() / "package", package);
        // The returned text is what verify_package accepts. Signing also leaves package.minisig
        // and, for the legacy form, package.legacy.minisig in the directory, which later tests
        // read.
        prehashed = key->sign(directory->path() / "package");
        legacy = key->sign(directory->path() / "package", true);
    }
    static void TearDownTestSuite() {
        delete other_key;
        delete key;
        delete directory;
    }

    static inline TempDirectory* directory = nullptr;
    static inline SigningKey* key = nullptr;
    static inline SigningKey* other_key = nullptr;
    static inline std::string package = "new AppImage bytes\n";
    static inline std::string prehashed;
    static inline std::string legacy;
};

// The form is not passed in; the verifier has to tell it from the signature.
TEST_F(Minisign, AcceptsBothSignatureForms) {
    auto verified = verify_package(bytes(package), key->public_key_text(), prehashed);
    EXPECT_TRUE(verified) << verified.error();
    verified = verify_package(bytes(package), key->public_key_text(), legacy);
    EXPECT_TRUE(verified) << verified.error();
}

// The hash taken while the package arrived stands for the package in a
// prehashed signature, so a wrong one must fail it; the legacy form signs the
// bytes themselves and does not use it.
TEST_F(Minisign, PrehashedSignaturesUseTheHashTakenOnArrival) {
    PackageBuffer buffer;
    // Appending one byte at a time shows that the hash does not depend on how the package was
    // split on arrival.
    for (char byte : package)
        ASSERT_TRUE(buffer.append(std::span(reinterpret_cast<const std::uint8_t*>(&byte), 1)));
    PackageHash wrong = buffer.blake2b();
    // One flipped bit is enough to make the hash wrong while the package bytes stay correct, so a
    // refusal can come from the hash alone.
    wrong[0] ^= 1;
    EXPECT_TRUE(verify_package(bytes(package), key->public_key_text(), prehashed, buffer.blake2b()));
    auto refused = verify_package(bytes(package), key->public_key_text(), prehashed, wrong);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Verify signature error: ")) << refused.error();
    // The same wrong hash passes here, which proves that the legacy path reads the package bytes.
    EXPECT_TRUE(verify_package(bytes(package), key->public_key_text(), legacy, wrong));
}

TEST_F(Minisign, ReadsTheFormatsAsTheToolWritesThem) {
    auto public_key = read_public_key_file(read_file(key->public_key_file()));
    ASSERT_TRUE(public_key) << public_key.error();
    EXPECT_EQ(public_key->algorithm[0], 'E');
    auto signature = read_signature_file(read_file(directory->path() / "package.minisig"));
    ASSERT_TRUE(signature) << signature.error();
    // The second algorithm letter separates the forms: 'D' is prehashed, 'd' is legacy. The key id
    // must equal the public key's, since that is how a signature is matched to its key.
    EXPECT_EQ(signature->algorithm[1], 'D');
    EXPECT_EQ(signature->key_id, public_key->key_id);
    EXPECT_EQ(signature->trusted_comment, "timestamp:0\tfile:package.tar.gz");
    auto legacy_signature = read_signature_file(read_file(directory->path() / "package.legacy.minisig"));
    ASSERT_TRUE(legacy_signature) << legacy_signature.error();
    EXPECT_EQ(legacy_signature->algorithm[1], 'd');
}

// One altered input and the refusal it must give. text_start is the general kind of error and
// text_part the particular reason, so a case cannot pass by failing for another cause.
struct Refusal {
    const char* name;
    std::string package;
    std::string public_key;
    std::string signature;
    const char* text_start;
    const char* text_part;
};

TEST_F(Minisign, RefusesWithTheVerifiersReason) {
    std::string signature = read_file(directory->path() / "package.minisig");
    std::string lines[4];
    {
        std::size_t start = 0;
        // Splits the file into its four lines without their newlines, so that single lines can be
        // replaced and joined again.
        for (std::string& line : lines) {
            std::size_t end = signature.find('\n', start);
            line = signature.substr(start, end - start);
            start = end + 1;
        }
    }
    // Ends each part with a newline, as in the written file. A missing or additional one would
    // change the line count and hide the error a case is after.
    auto join = [](std::initializer_list<std::string> parts) {
        std::string text;
        for (const std::string& part : parts)
            text += part + "\n";
        return text;
    };
    // The trusted comment changed: the signature of the file still holds, the
    // global signature does not.
    std::string changed_comment = join({lines[0], lines[1], "trusted comment: timestamp:1", lines[3]});
    std::string no_comment_prefix = join({lines[0], lines[1], "timestamp:0\tfile:package.tar.gz", lines[3]});
    // 96 Base64 characters decode to 96 / 4 * 3 = 72 bytes, two fewer than the 74 required, and
    // being a multiple of four they still decode without error.
    std::string short_signature = join({lines[0], lines[1].substr(0, 96), lines[2], lines[3]});
    // The two algorithm bytes are 16 bits and Base64 carries 6 bits a character, so they lie
    // within the first three characters.
    std::string unknown_algorithm = join({lines[0], "RXE" + lines[1].substr(3), lines[2], lines[3]});
    std::string good_key = key->public_key_text();

    // Text that is not Base64, or does not decode to UTF-8, gives a decoding error. Whatever
    // decodes but has the wrong layout, key or signature gives a verify error. The blank line case
    // shows that line counting is strict: the additional newline makes a fifth line and is
    // refused.
    const Refusal cases[] = {
        {"other key", package, other_key->public_key_text(), prehashed,
         "Verify signature error: ", "does not match the public key"},
        {"tampered package", package + "x", good_key, prehashed,
         "Verify signature error: ", "does not match the package"},
        {"tampered package, legacy", "New AppImage bytes\n", good_key, legacy,
         "Verify signature error: ", "does not match the package"},
        {"changed trusted comment", package, good_key, base64(changed_comment),
         "Verify signature error: ", "global signature"},
        {"bad Base64 signature", package, good_key, "not*base64", "Signature decoding error: ", "Base64"},
        {"bad Base64 key", package, "RWQ!", prehashed, "Signature decoding error: ", "Base64"},
        {"signature not UTF-8", package, good_key, base64("\xff\xfe\x00 sig"),
         "Signature decoding error: ", "signature file as a text"},
        {"wrong line count", package, good_key, base64(join({lines[0], lines[1], lines[2]})),
         "Verify signature error: ", "4 lines"},
        {"extra blank line", package, good_key, base64(signature + "\n"), "Verify signature error: ", "4 lines"},
        {"no trusted comment prefix", package, good_key, base64(no_comment_prefix),
         "Verify signature error: ", "trusted comment"},
        {"short signature line", package, good_key, base64(short_signature),
         "Verify signature error: ", "bytes instead of 74"},
        {"unknown algorithm", package, good_key, base64(unknown_algorithm), "Verify signature error: ", "algorithm"},
        {"key with one line", package, base64("RWQ" + std::string(53, 'A')), prehashed,
         "Verify signature error: ", "2 lines"},
    };
    for (const Refusal& refusal : cases) {
        auto verified = verify_package(bytes(refusal.package), refusal.public_key, refusal.signature);
        ASSERT_FALSE(verified) << refusal.name;
        EXPECT_TRUE(verified.error().starts_with(refusal.text_start)) << refusal.name << ": " << verified.error();
        EXPECT_NE(verified.error().find(refusal.text_part), std::string::npos)
            << refusal.name << ": " << verified.error();
    }
}

TEST_F(Minisign, AcceptsWindowsLineEndings) {
    std::string signature = read_file(directory->path() / "package.minisig");
    std::string crlf;
    // Each newline becomes a carriage return and a newline. The global signature covers the
    // trusted comment, so a carriage return left at its end would make verification fail.
    for (char c : signature)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto verified = verify_package(bytes(package), key->public_key_text(), base64(crlf));
    EXPECT_TRUE(verified) << verified.error();
}

// A file on disk against the text of a .minisig file, as a download checks
// it: the trusted comment comes back only when everything holds.
TEST_F(Minisign, VerifiesAFileOnDisk) {
    auto path = directory->path() / "file.jar";
    // 3 MiB + 17 is 3145745 bytes; the odd remainder makes the last read a partial one.
    const std::string content = testing::random_bytes(3 * 1024 * 1024 + 17, 7); // more than one read block
    const std::string comment = "timestamp:1\tfile:/Ardovane.jar";
    write_file(path, content);
    key->sign(path, false, comment);
    std::string signature = read_file(path.string() + ".minisig");
    key->sign(path, true, comment);
    std::string legacy_signature = read_file(path.string() + ".legacy.minisig");
    // Signs the same path again and so replaces file.jar.minisig. The first key's signature must
    // have been read before this.
    other_key->sign(path, false, comment);
    std::string other_signature = read_file(path.string() + ".minisig");
    write_file(directory->path() / "empty", "");
    key->sign(directory->path() / "empty", false, comment);
    std::string empty_signature = read_file(directory->path() / "empty.minisig");

    std::string lines[4];
    for (std::size_t start = 0, index = 0; index < 4; ++index) {
        std::size_t end = signature.find('\n', start);
        lines[index] = signature.substr(start, end - start);
        start = end + 1;
    }
    // Both signature lines are kept and just the comment between them differs, so the file's own
    // signature still holds and the global one must catch the change.
    std::string other_comment =
        lines[0] + "\n" + lines[1] + "\ntrusted comment: timestamp:1\tfile:/java/x.zip\n" + lines[3] + "\n";
    std::string flipped = content;
    // Flips the lowest bit of byte 1572872, in the middle of the content, so checking just the
    // beginning or the end would miss it.
    flipped[content.size() / 2] ^= 0x01;

    struct Case {
        const char* name;
        std::string content;
        std::string signature;
        const char* error_part; // nullptr: verifies
    };
    // Signatures are passed as file text here, without the Base64 wrapping. The empty file has a
    // valid signature and must verify, whereas an empty signature text fails on its line count.
    const Case cases[] = {
        {"prehashed", content, signature, nullptr},
        {"legacy", content, legacy_signature, nullptr},
        {"empty file", "", empty_signature, nullptr},
        {"other key", content, other_signature, "does not match the public key"},
        {"one bit changed", flipped, signature, "does not match the file"},
        {"one byte more", content + "x", signature, "does not match the file"},
        {"one bit changed, legacy", flipped, legacy_signature, "does not match the file"},
        {"trusted comment changed", content, other_comment, "global signature"},
        {"truncated", content, signature.substr(0, signature.size() / 2), "4 lines"},
        {"garbage", content, "<html>not found</html>", "4 lines"},
        {"empty", content, "", "4 lines"},
    };
    auto checked = directory->path() / "checked";
    for (const Case& tested : cases) {
        // The same path is rewritten for each case, so the content must replace what the previous
        // case left.
        write_file(checked, tested.content);
        int descriptor = ::open(checked.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        ::lseek(descriptor, 5, SEEK_SET); // read from the first byte all the same
        // The descriptor stays with the caller. It is closed before the assertions, because a
        // failing ASSERT leaves the test at once.
        auto verified = verify_file(descriptor, key->public_key_text(), tested.signature);
        ::close(descriptor);
        if (!tested.error_part) {
            ASSERT_TRUE(verified) << tested.name << ": " << verified.error();
            // One expected comment serves the three accepted cases, since each was signed with it,
            // the empty file included.
            EXPECT_EQ(*verified, comment) << tested.name;
            continue;
        }
        ASSERT_FALSE(verified) << tested.name;
        EXPECT_TRUE(verified.error().starts_with("Verify signature error: "))
            << tested.name << ": " << verified.error();
        EXPECT_NE(verified.error().find(tested.error_part), std::string::npos)
            << tested.name << ": " << verified.error();
    }
}

} // namespace
} // namespace ardovane::updater
