// SPDX-License-Identifier: MIT

#include "way.h"

output_way choose_way(const way_facts& facts)
{
    switch (facts.kind) {
    case output_kind::not_regular:
    case output_kind::mount_point:
    case output_kind::nameless:
        return output_way::in_place;
    case output_kind::regular:
        // The image then gets the earlier file's owner and group at once, or
        // the output is written in place, as cp does, so that a rebuild by
        // another user (not root) leaves the owner, group and ACL as they were.
        if (facts.replacing_refused || facts.temporary_refused || facts.owner_refused ||
            facts.room_for_one) {
            return output_way::in_place;
        }
        return facts.unnamed_refused ? output_way::named : output_way::unnamed;
    case output_kind::new_file:
        if (facts.temporary_refused) {
            return output_way::in_place;
        }
        if (!facts.unnamed_refused) {
            return output_way::unnamed;
        }
        // A named file could be neither renamed to the output's name nor
        // removed in a folder that keeps its names.
        return facts.folder_keeps_names ? output_way::made_at_first_byte : output_way::named;
    }
    return output_way::in_place;
}
