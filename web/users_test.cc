/*
 * Tests the users file's parser, the password check and the decoding of Basic credentials, all
 * from text in memory. The hashes are fixed strings made beforehand, so the tests also show that
 * the system's libcrypt takes each scheme. Errors are compared by how they start, which leaves the
 * advice at their end free to change.
 */
#include "web/users.h"

#include <gtest/gtest.h>

namespace {

// "s3cret" in each scheme the view takes.
constexpr char kUsers[] =
    "# the team\n"
    "ann:$2y$05$abcdefghijklmnopqrstuuLK7U1u6pVRmL7L1BBM2aS35PSZnDXlK\n"
    "bob:$2b$05$abcdefghijklmnopqrstuuLK7U1u6pVRmL7L1BBM2aS35PSZnDXlK\n"
    "\n"
    "cy:$6$saltsalt$As4wrv0kZlfch1du9WeH7qhskyLriQWySXrZzynnvi46nFnNxjdpl6ksRegrrKexvhIa/Iny8S8uF3fVWTMuC1\r\n"
    "dee:$y$j9T$saltsaltsaltsalt$gIvwkwu59HUpqBIOkVbDR/t2/jSuuzFfOz0l6nwgRw2\n";

TEST(Users, EachSchemeChecksItsPassword) {
  // The text has a comment, a blank line and one line ending in "\r\n"; that "\r" must go, or the
  // hash would be a byte too long.
  auto users = web::Users::Parse(kUsers, "users");
  ASSERT_TRUE(users.ok()) << users.error().message();
  EXPECT_EQ(users->size(), 4u);
  for (const char* user : {"ann", "bob", "cy", "dee"}) {
    EXPECT_TRUE(users->Check(user, "s3cret")) << user;
    // The same user and password again, now answered from the remembered entry without hashing.
    EXPECT_TRUE(users->Check(user, "s3cret")) << user << " (remembered)";
    // One more space makes another key, so the remembered answer does not apply and the password
    // is hashed and refused.
    EXPECT_FALSE(users->Check(user, "s3cret ")) << user;
    EXPECT_FALSE(users->Check(user, "")) << user;
  }
  // An unknown user is hashed against ann's entry, the first in the map. The password matches
  // there, and the answer must still be no.
  EXPECT_FALSE(users->Check("eve", "s3cret"));
  EXPECT_FALSE(users->Check("", "s3cret"));
}

TEST(Users, ClearTextAndOtherSchemesAreRefusedNamingTheLine) {
  struct {
    std::string text, error;
  } cases[] = {
      {"ann:s3cret\n", "-http-users f:1: user ann: not a bcrypt"},
      {"# md5\n\nann:$1$abc$dPsF0HDVjaO430ypNfqhr.\n", "-http-users f:3: user ann: not a bcrypt"},
      {"ann:{SHA}abcdefg=\n", "-http-users f:1: user ann: not a bcrypt"},
      {"ann:$6$\n", "-http-users f:1: user ann: the hash is malformed"},
      {"ann\n", "-http-users f:1: \"user:hash\" expected"},
      {":$6$saltsalt$x\n", "-http-users f:1: \"user:hash\" expected"},
      {"# nobody\n", "-http-users f: no users"},
      {"dee:$y$j9T$saltsaltsaltsalt$gIvwkwu59HUpqBIOkVbDR/t2/jSuuzFfOz0l6nwgRw2\n"
       "dee:$y$j9T$saltsaltsaltsalt$gIvwkwu59HUpqBIOkVbDR/t2/jSuuzFfOz0l6nwgRw2\n",
       "-http-users f:2: user dee is given twice"},
  };
  for (const auto& c : cases) {
    auto users = web::Users::Parse(c.text, "f");
    // Stops the test here if the text was taken, since there would be no error to read below.
    ASSERT_FALSE(users.ok()) << c.text;
    EXPECT_EQ(users.error().message().substr(0, c.error.size()), c.error) << users.error().message();
    // The hash itself never goes to the log.
    EXPECT_EQ(users.error().message().find("s3cret"), std::string::npos);
  }
}

TEST(Users, BasicCredentials) {
  struct {
    std::string header;
    bool ok;
    std::string user, password;
  } cases[] = {
      {"Basic YW5uOnMzY3JldA==", true, "ann", "s3cret"},
      {"basic YW5uOnMzOmNyZXQ=", true, "ann", "s3:cret"},  // the password may hold ':'
      {"Basic Og==", true, "", ""},
      {"Bearer YW5uOnMzY3JldA==", false, "", ""},
      {"Basic YW5u", false, "", ""},  // no colon
      {"Basic !!!!", false, "", ""},
      {"Basic ", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto creds = web::BasicCredentials(c.header);
    // "!!!!" has a valid length and fails only in decoding, while "Og==" decodes to a lone colon
    // and so to an empty user and password.
    ASSERT_EQ(creds.has_value(), c.ok) << c.header;
    if (creds) {
      EXPECT_EQ(creds->first, c.user);
      EXPECT_EQ(creds->second, c.password);
    }
  }
}

}  // namespace
