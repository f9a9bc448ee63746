// SPDX-License-Identifier: MIT

// The choice of way from the facts a run finds about its output, and finds
// again after each try that changes them.
#include "way.h"

#include <gtest/gtest.h>

namespace {

// Gives the test's failure messages words to print for a way. The strings are literals, so the
// pointers stay valid and nobody frees them.
const char* name_of(output_way way)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a way is added.
    switch (way) {
    case output_way::unnamed:
        return "unnamed";
    case output_way::named:
        return "named";
    case output_way::in_place:
        return "in place";
    case output_way::made_at_first_byte:
        return "made at the first byte";
    }
    // Reached only by a value without a case above. Two such values would both give "?" and
    // compare equal, so a new way needs its own case before a row can check it.
    return "?";
}

// Facts combine, so some rows differ by a single flag. A new file goes unnamed; with
// unnamed_refused it becomes named; with folder_keeps_names as well, it is made at the first byte.
// With folder_keeps_names alone it stays unnamed.
TEST(Way, EachOutputTakesTheWayItsFactsAllow)
{
    // Rows name only the facts that matter to them; the rest keep the defaults of way_facts.
    // Designated initializers must follow the order in which its members are declared, so
    // reordering them there breaks the build here.
    const struct {
        // Tells the rows apart in a failure, since they all share one assertion line.
        const char* what;
        way_facts facts;
        output_way way;
    } cases[] = {
        {"a new name", {.kind = output_kind::new_file}, output_way::unnamed},
        {"an earlier image", {.kind = output_kind::regular}, output_way::unnamed},
        {"a device or a FIFO", {.kind = output_kind::not_regular}, output_way::in_place},
        {"a file mounted on its name", {.kind = output_kind::mount_point}, output_way::in_place},
        {"a file no name leads to", {.kind = output_kind::nameless}, output_way::in_place},
        // No O_TMPFILE, or none that can be linked: a name of its own.
        {"a new name, no unnamed files",
         {.kind = output_kind::new_file, .unnamed_refused = true},
         output_way::named},
        {"an earlier image, no unnamed files",
         {.kind = output_kind::regular, .unnamed_refused = true},
         output_way::named},
        // A folder that keeps every name would keep a temporary name too.
        {"a new name in an append-only folder, no unnamed files",
         {.kind = output_kind::new_file, .folder_keeps_names = true, .unnamed_refused = true},
         output_way::made_at_first_byte},
        {"a new name in an append-only folder with unnamed files",
         {.kind = output_kind::new_file, .folder_keeps_names = true},
         output_way::unnamed},
        {"an earlier image in a folder that refuses the rename over it",
         {.kind = output_kind::regular, .replacing_refused = true},
         output_way::in_place},
        {"a new name in a folder that refuses the caller a new file",
         {.kind = output_kind::new_file, .unnamed_refused = true, .temporary_refused = true},
         output_way::in_place},
        {"an earlier image in a folder that refuses the caller a new file",
         {.kind = output_kind::regular, .temporary_refused = true},
         output_way::in_place},
        {"an earlier image whose owner the caller cannot give away",
         {.kind = output_kind::regular, .owner_refused = true},
         output_way::in_place},
        {"an earlier image with room for one image, not two",
         {.kind = output_kind::regular, .room_for_one = true},
         output_way::in_place},
        {"an earlier image, no unnamed files, room for one",
         {.kind = output_kind::regular, .unnamed_refused = true, .room_for_one = true},
         output_way::in_place},
        // Facts about replacing change nothing where nothing is replaced.
        {"a device, whatever its folder allows",
         {.kind = output_kind::not_regular,
          .replacing_refused = true,
          .folder_keeps_names = true,
          .unnamed_refused = true},
         output_way::in_place},
    };
    for (const auto& c : cases) {
        // Compares the text, not the pointers. EXPECT rather than ASSERT lets the remaining rows
        // run after a mismatch.
        EXPECT_STREQ(name_of(choose_way(c.facts)), name_of(c.way)) << c.what;
    }
}

}  // namespace
