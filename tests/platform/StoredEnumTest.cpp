// Enumerations as a store lists them: the look-ups of a stored number, the
// refusal of one no value is stored as, and the number spelt into SQL.

#include "platform/store/StoredEnum.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarq::test {

using namespace tarq::platform;

namespace {

// A list with a gap and a negative number: a look-up must go by the list,
// never by a range between its first and last values.
enum class Shade : std::int32_t { Dark = -2, Plain = 0, Light = 3 };
constexpr StoredValue<Shade> storedShades[] = {{Shade::Dark, -2}, {Shade::Plain, 0}, {Shade::Light, 3}};
static_assert(storedAsDeclared(storedShades));
static_assert(isStored(storedShades, 3) && !isStored(storedShades, 1));
static_assert(findStored(storedShades, -2) == Shade::Dark);

enum class Moved : std::int32_t { First = 0, Second = 2 };
constexpr StoredValue<Moved> renumbered[] = {{Moved::First, 0}, {Moved::Second, 1}};
static_assert(!storedAsDeclared(renumbered));

std::string refusalOf(std::int64_t number) {
    try {
        fromStored(storedShades, number, "shade");
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

} // namespace

TEST(StoredEnum, LooksUpOnlyListedNumbers) {
    struct Case {
        std::int64_t number;
        std::optional<Shade> expected;
    };
    const Case cases[] = {
        {-2, Shade::Dark},  {0, Shade::Plain},  {3, Shade::Light},
        {-1, std::nullopt}, {1, std::nullopt},  {2, std::nullopt},
        {4, std::nullopt},  {-3, std::nullopt}, {std::int64_t{1} << 40, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(findStored(storedShades, c.number), c.expected);
        EXPECT_EQ(isStored(storedShades, c.number), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(fromStored(storedShades, c.number, "shade"), *c.expected);
        } else {
            EXPECT_EQ(refusalOf(c.number), "stored shade is out of range: " + std::to_string(c.number));
        }
    }
}

TEST(StoredEnum, SqlTextIsTheStoredNumber) {
    std::string sql = "kind IN (";
    appendSqlNumber(sql, Shade::Dark);
    sql += ',';
    appendSqlNumber(sql, Shade::Light);
    sql += ')';
    EXPECT_EQ(sql, "kind IN (-2,3)");
    EXPECT_EQ(sqlNumber(Shade::Plain), "0");
    static_assert(spellsStored("-2", Shade::Dark) && spellsStored("3", Shade::Light));
    static_assert(!spellsStored("2", Shade::Dark) && !spellsStored("", Shade::Plain) &&
                  !spellsStored("-", Shade::Plain));
}

} // namespace tarq::test
