// Delete (D) and Undelete (U): the records of the named files marked deleted
// or live again, in place on the volumes, by their kind letter alone; and the
// same walk as the selection pass of Renew (N), which marks every live file
// that is newer on the disk and lists it in the work area for the append.
#pragma once

#include <cstddef>
#include <string_view>

namespace tova {

// Delete and Undelete, and Renew's selection pass (options.command tells
// them apart): every volume from the first up to the end record, or until
// every name is handled, then the names not found. 0, or -1 on failure or
// abort (records marked before stay marked).
int deleteCommand();
// Walks the records of the open input volume. 1 at the end record, when
// every name is handled (Delete, Undelete) or when the renew list is full
// (Renew); 0 when the volume's content has ended and the next is wanted; -1.
int editVolume();

// The renew list: names one after another from the start of the work area,
// each with its NUL, ended by an empty name; each name once.
void clearRenewList();
// 0 when `name` is in the list (added now or before), -1 when the name, its
// NUL and the NUL that ends the list do not fit in the work area.
int addToRenewList(std::string_view name);
// The name at `offset` of the list, with `offset` moved past it; empty at the
// end of the list.
std::string_view nextRenewName(std::size_t& offset);

}  // namespace tova
