/*
 * Checks the JSON readers of three records sent by the service: server entries, user profiles and
 * login answers. Two shared helpers do most of the work: one reads documents into a record that is
 * already filled and compares the fields, the other expects a type error with an exact message.
 * The fields overloads turn a record into a tuple so that records can be compared. The remaining
 * tests look at what a failed read leaves behind, which differs between the records: a server
 * entry keeps the fields read before the error, a login answer changes in whole groups.
 */
#include "models/LoginResponse.h"
#include "models/ServerInfo.h"
#include "models/UserProfile.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

using namespace qel::models;
using nlohmann::json;

namespace {

// The tuple holds references, not copies, so the record must outlive it. A temporary passed inside
// one EXPECT_EQ is fine; storing the result of such a call is not. A field left out here would go
// unchecked in the tests that compare through it.
auto fields(const ServerInfo& s) {
    return std::tie(s.id, s.name, s.description, s.clientVersion, s.loader, s.packManifestUrl,
                    s.recommendedRamMb);
}

auto fields(const UserProfile& p) {
    return std::tie(p.uuid, p.username, p.displayName);
}

// Puts the profile's fields after the three token fields in one flat tuple, so nested differences
// count as well.
auto fields(const LoginResponse& r) {
    return std::tuple_cat(std::tie(r.accessToken, r.refreshToken, r.expiresAt), fields(r.profile));
}

// Inside this struct the name json means the member, not the library type, which is why the
// parsing is done in the helper functions.
template <typename Record> struct ReadCase {
    const char* name;
    const char* json;
    Record expected;
};

struct FailureCase {
    const char* name;
    const char* json;
    const char* message;
};

// Reads every case into a record whose fields are all set, so a default that was not applied shows.
template <typename Record>
void expectReads(const std::vector<ReadCase<Record>>& cases, const Record& prefilled) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied anew per case, so values read by one document cannot make the next one pass.
        Record record = prefilled;
        from_json(json::parse(c.json), record);
        EXPECT_EQ(fields(record), fields(c.expected));
    }
}

// Record cannot be deduced from the arguments, so callers name it. The record is
// default-constructed by get, and what it held when the read failed is lost; tests that care about
// that call from_json on a record of their own.
template <typename Record> void expectFailures(const std::vector<FailureCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            json::parse(c.json).get<Record>();
            // Notes the missing error and goes on with the next case.
            ADD_FAILURE() << "read without an error";
        } catch (const json::type_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The memory size is 1, not the default 4096, and the texts are not empty, so a skipped default is
// visible.
const ServerInfo kOldServer{"old-id", "Old", "old description", "1.0", "forge", "http://old", 1};

const UserProfile kOldProfile{"old-uuid", "old-user", "Old User"};

// Holds a filled profile too, so the tests can tell an untouched profile from one that was reset.
const LoginResponse kOldLogin{"old-access", "old-refresh", 42, kOldProfile};

} // namespace

// Integers and floats follow different rules. 4294967298 is 2 to the 32 plus 2, and as an integer
// it keeps its low 32 bits, giving 2. Floats are cut toward zero before the range matters:
// 2147483647.9 becomes 2147483647 and -2147483648.9 becomes -2147483648, both just inside.
TEST(ServerInfoReader, ReadsFieldsAndDefaults) {
    expectReads<ServerInfo>(
        {
            {"empty object gives defaults", "{}", {"", "", "", "", "", "", 4096}},
            {"every key",
             R"({"id":"main","name":"Main","description":"Survival","client_version":"1.20.1",
                 "loader":"fabric","pack_manifest_url":"https://x/m.json","recommended_ram_mb":6144})",
             {"main", "Main", "Survival", "1.20.1", "fabric", "https://x/m.json", 6144}},
            {"float truncates", R"({"recommended_ram_mb":2048.9})", {"", "", "", "", "", "", 2048}},
            {"negative float truncates toward zero",
             R"({"recommended_ram_mb":-7.9})",
             {"", "", "", "", "", "", -7}},
            {"true is 1", R"({"recommended_ram_mb":true})", {"", "", "", "", "", "", 1}},
            {"false is 0", R"({"recommended_ram_mb":false})", {"", "", "", "", "", "", 0}},
            {"integer keeps its low 32 bits",
             R"({"recommended_ram_mb":4294967298})",
             {"", "", "", "", "", "", 2}},
            {"float at the top of the range",
             R"({"recommended_ram_mb":2147483647.9})",
             {"", "", "", "", "", "", 2147483647}},
            {"float at the bottom of the range",
             R"({"recommended_ram_mb":-2147483648.9})",
             {"", "", "", "", "", "", -2147483648}},
            {"keys differing in case and unknown keys are ignored",
             R"({"ID":"upper","Name":"Upper","clientVersion":"camel","extra":[1,2]})",
             {"", "", "", "", "", "", 4096}},
        },
        kOldServer);
}

// The float cases sit one step outside the limits the reading test still accepts: 2147483648.0 and
// -2147483649.0 do not fit in 32 bits after truncation and are refused, not wrapped. A null counts
// as a wrong kind, not as a missing key, so no default is used for it.
TEST(ServerInfoReader, RefusesWrongKinds) {
    expectFailures<ServerInfo>({
        {"number as string", R"({"recommended_ram_mb":"2048"})",
         "[json.exception.type_error.302] type must be number, but is string"},
        {"null number", R"({"recommended_ram_mb":null})",
         "[json.exception.type_error.302] type must be number, but is null"},
        {"null string", R"({"name":null})",
         "[json.exception.type_error.302] type must be string, but is null"},
        {"number as string field", R"({"id":7})",
         "[json.exception.type_error.302] type must be string, but is number"},
        {"array entry", "[1]", "[json.exception.type_error.306] cannot use value() with array"},
        {"null entry", "null", "[json.exception.type_error.306] cannot use value() with null"},
        {"float just above the range", R"({"recommended_ram_mb":2147483648.0})",
         "[json.exception.type_error.302] type must be number, but is out-of-range number "
         "2147483648.0"},
        {"float just below the range", R"({"recommended_ram_mb":-2147483649.0})",
         "[json.exception.type_error.302] type must be number, but is out-of-range number "
         "-2147483649.0"},
        {"huge float", R"({"recommended_ram_mb":1e300})",
         "[json.exception.type_error.302] type must be number, but is out-of-range number 1e+300"},
    });
}

TEST(ServerInfoReader, FailureLeavesEarlierFieldsSetAndLaterOnesUntouched) {
    // id and name are assigned before description fails on null. The old description stays, and so
    // does the loader "forge", although the document offers "new".
    ServerInfo server = kOldServer;
    EXPECT_THROW(
        from_json(json::parse(R"({"id":"new","name":"New","description":null,"loader":"new"})"),
                  server),
        json::type_error);
    EXPECT_EQ(fields(server),
              fields(ServerInfo{"new", "New", "old description", "1.0", "forge", "http://old", 1}));

    // An array has no keys to look up, so the read fails at the first field and the whole record
    // stays as it was.
    server = kOldServer;
    EXPECT_THROW(from_json(json::parse(R"(["id"])"), server), json::type_error);
    EXPECT_EQ(fields(server), fields(kOldServer));
}

TEST(ServerInfoReader, ListKeepsOrderAndFailsWhole) {
    const auto list = json::parse(R"([{"id":"a"},{"id":"b"},{"id":"c"}])");
    const auto servers = list.get<std::vector<ServerInfo>>();
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].id, "a");
    EXPECT_EQ(servers[1].id, "b");
    EXPECT_EQ(servers[2].id, "c");

    // The bad element comes after a good one in the first two cases, so a list that was filled
    // step by step would show "a". The third document is a single object where a list is needed.
    const std::vector<FailureCase> failures{
        {"second element is an array", R"([{"id":"a"},[],{"id":"c"}])",
         "[json.exception.type_error.306] cannot use value() with array"},
        {"second element has a bad field", R"([{"id":"a"},{"id":1}])",
         "[json.exception.type_error.302] type must be string, but is number"},
        {"servers is an object", R"({"id":"a"})",
         "[json.exception.type_error.302] type must be array, but is object"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        // Starts with one old entry, which makes a cleared, extended or overwritten list visible
        // after the failure.
        std::vector<ServerInfo> target{kOldServer};
        try {
            json::parse(c.json).get_to(target);
            ADD_FAILURE() << "read without an error";
        } catch (const json::type_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // An ASSERT, because the next line reads the first element and must not run on an empty
        // list.
        ASSERT_EQ(target.size(), 1u);
        EXPECT_EQ(fields(target[0]), fields(kOldServer));
    }
}

// Missing keys give empty texts rather than the old ones. Key names are matched exactly:
// "displayName" is not "display_name", so it counts as missing.
TEST(UserProfileReader, ReadsFieldsAndDefaults) {
    expectReads<UserProfile>(
        {
            {"empty object gives defaults", "{}", {"", "", ""}},
            {"every key",
             R"({"uuid":"u-1","username":"steve","display_name":"Steve"})",
             {"u-1", "steve", "Steve"}},
            {"keys differing in case are ignored",
             R"({"UUID":"u","Username":"s","displayName":"d"})",
             {"", "", ""}},
        },
        kOldProfile);
}

// Numbers and booleans are not turned into text. A bare string in place of the object fails with
// the lookup error 306, not with the kind error 302.
TEST(UserProfileReader, RefusesWrongKinds) {
    expectFailures<UserProfile>({
        {"number as string", R"({"username":5})",
         "[json.exception.type_error.302] type must be string, but is number"},
        {"boolean as string", R"({"display_name":true})",
         "[json.exception.type_error.302] type must be string, but is boolean"},
        {"string value", R"("steve")",
         "[json.exception.type_error.306] cannot use value() with string"},
    });
}

// The expiry is a signed 64-bit number: 4102444800 fits, although it exceeds 32 bits, and 2 to the
// 64 minus 1 wraps to -1. The float -9223372036854775808.0 is exactly the lowest value and is
// accepted. A missing tokens or profile object acts like an empty one, so the old values give way
// to defaults.
TEST(LoginResponseReader, ReadsFieldsAndDefaults) {
    expectReads<LoginResponse>(
        {
            {"empty object gives an empty record", "{}", {"", "", 0, {}}},
            {"tokens with only an access token",
             R"({"tokens":{"access_token":"a"}})",
             {"a", "", 0, {}}},
            {"every key",
             R"({"tokens":{"access_token":"a","refresh_token":"r","expires_at":1700000000},
                 "profile":{"uuid":"u","username":"n","display_name":"d"},"other":1})",
             {"a", "r", 1700000000, {"u", "n", "d"}}},
            {"float expiry truncates",
             R"({"tokens":{"expires_at":1700000000.9}})",
             {"", "", 1700000000, {}}},
            {"expiry beyond 32 bits",
             R"({"tokens":{"expires_at":4102444800}})",
             {"", "", 4102444800, {}}},
            {"unsigned expiry above the signed range wraps",
             R"({"tokens":{"expires_at":18446744073709551615}})",
             {"", "", -1, {}}},
            {"float expiry at the bottom of the range",
             R"({"tokens":{"expires_at":-9223372036854775808.0}})",
             {"", "", std::numeric_limits<int64_t>::min(), {}}},
            {"profile is read with its own defaults",
             R"({"profile":{"uuid":"u"}})",
             {"", "", 0, {"u", "", ""}}},
        },
        kOldLogin);
}

// A boolean expiry is refused, unlike the memory size of a server entry, where true reads as 1.
// The limit at the top is exclusive: the largest signed value, 2 to the 63 minus 1, has no exact
// double, so 2 to the 63 itself is the first float that must be refused. A null tokens value is an
// error, whereas a missing one is not.
TEST(LoginResponseReader, RefusesWrongKinds) {
    expectFailures<LoginResponse>({
        {"boolean expiry", R"({"tokens":{"expires_at":true}})",
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {"string expiry", R"({"tokens":{"expires_at":"1700000000"}})",
         "[json.exception.type_error.302] type must be number, but is string"},
        {"null tokens", R"({"tokens":null})",
         "[json.exception.type_error.306] cannot use value() with null"},
        {"string profile", R"({"profile":"steve"})",
         "[json.exception.type_error.306] cannot use value() with string"},
        {"null access token", R"({"tokens":{"access_token":null}})",
         "[json.exception.type_error.302] type must be string, but is null"},
        {"array answer", "[]", "[json.exception.type_error.306] cannot use value() with array"},
        {"float expiry at 2 to the 63", R"({"tokens":{"expires_at":9223372036854775808.0}})",
         "[json.exception.type_error.302] type must be number, but is out-of-range number "
         "9.223372036854776e+18"},
        {"float expiry far below the range", R"({"tokens":{"expires_at":-1e30}})",
         "[json.exception.type_error.302] type must be number, but is out-of-range number -1e+30"},
    });
}

TEST(LoginResponseReader, TokensAreAssignedTogetherBeforeTheProfile) {
    // The tokens are complete before the profile is looked at: access becomes "a", the missing
    // refresh token and expiry become "" and 0, and only then does the string profile fail,
    // leaving the old one in place.
    LoginResponse response = kOldLogin;
    EXPECT_THROW(
        from_json(json::parse(R"({"tokens":{"access_token":"a"},"profile":"x"})"), response),
        json::type_error);
    EXPECT_EQ(fields(response), fields(LoginResponse{"a", "", 0, kOldProfile}));

    // The access token is valid but the expiry is not, and "a" must not appear in the record. New
    // tokens are never mixed with old ones.
    response = kOldLogin;
    EXPECT_THROW(
        from_json(json::parse(R"({"tokens":{"access_token":"a","expires_at":true}})"), response),
        json::type_error);
    EXPECT_EQ(fields(response), fields(kOldLogin));

    // Without a tokens key the token fields are reset to their defaults first. The profile then
    // fails at username, and the uuid "u" read before it is not kept, so the profile also changes
    // as a whole or not at all.
    response = kOldLogin;
    EXPECT_THROW(from_json(json::parse(R"({"profile":{"uuid":"u","username":null}})"), response),
                 json::type_error);
    EXPECT_EQ(fields(response), fields(LoginResponse{"", "", 0, kOldProfile}));
}
