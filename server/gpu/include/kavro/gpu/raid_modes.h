// The RAID modes the engine serves, one table row each, and the geometry of a
// group that follows from its row. Written once for the GPU program (its leader
// warp makes a GroupView of every group when it plans a launch, and the engine
// reads nothing else of a group's layout) and for the service (budgets at
// create, engine_budget.h).
//
// Every mode has one of two shapes. A shape says where blocks lie and which
// operations serve a group (engine/raid_ops.cuh dispatches on it); a mode is a
// row that gives its shape's parameters. The strip is one 4 KiB block, and a
// stripe row is `data` strips of data (plus `parity` of parity): group block g
// lies in data column g % data of the row g / data, which is member block
// g / data of every member it is on.
//   COLUMNS  each data column is kept on `copies` members:
//              copies 1       column k on member k            (RAID0)
//              every member   the one column on all of them   (RAID1)
//              copies 2       column k on members k, n-1-k    (RAID10, the
//                             service's state rules pair them so)
//   PARITY   `parity` strips a row (P, then Q), rotating left-symmetric: in
//            stripe s, P on p = n-1 - s % n, Q on (p + 1) % n, data i on
//            (p + parity + i) % n. Roles within a stripe: data 0..data-1,
//            P = data, Q = data + 1.
// Plain constexpr C++: nvcc compiles it for the device (relaxed constexpr).
#pragma once

#include <cstdint>

#include "kavro/gpu/schema_values.h"  // the mode values (DGM_*_VALUE)

constexpr uint32_t STRIP_BLOCKS = 1;  // a strip, in 4 KiB blocks

enum class RaidShape : uint8_t { NONE = 0, COLUMNS, PARITY };

constexpr uint8_t COPIES_EVERY_MEMBER = 0;

struct RaidModeRow {
  uint16_t mode;
  RaidShape shape;
  uint8_t min_members;
  uint8_t copies;            // COLUMNS: members a column is on (COPIES_EVERY_MEMBER: all)
  uint8_t parity;            // PARITY: parity strips a stripe (1 or 2)
  uint8_t half_sync_units;   // the service counts the sync of such a group without
                             // zero-init in half member sectors
};

// The table. A mode of an existing shape is one more row here.
constexpr RaidModeRow raid_mode_row(uint16_t mode) {
  constexpr RaidModeRow rows[] = {
      // mode             shape               min  copies               parity  half units
      {DGM_RAID0_VALUE, RaidShape::COLUMNS, 1, 1, 0, 0},
      {DGM_RAID1_VALUE, RaidShape::COLUMNS, 1, COPIES_EVERY_MEMBER, 0, 0},
      {DGM_RAID10_VALUE, RaidShape::COLUMNS, 2, 2, 0, 1},
      {DGM_RAID5_VALUE, RaidShape::PARITY, 3, 1, 1, 0},
      {DGM_RAID6_VALUE, RaidShape::PARITY, 4, 1, 2, 0},
  };
  for (const RaidModeRow& r : rows)
    if (r.mode == mode) return r;
  return {mode, RaidShape::NONE, 0, 0, 0, 0};
}

// The modes without parity as the column code sees them: group blocks go round
// `width` columns, and each column is kept on `copies` members.
struct ColumnLayout {
  uint32_t width;  // 0: not a column layout (or not a valid group)
  uint32_t copies;
};

// The parity modes as the stripe code sees them.
struct ParityShape {
  uint32_t n;
  uint32_t d;    // data blocks a stripe; 0: not a parity group
  uint32_t red;  // 1 or 2
  bool raid6;
};

// One group as the engine serves it for a launch.
struct GroupView {
  uint16_t mode;
  RaidShape shape;          // NONE: no group, or one the engine cannot serve
  uint8_t members;
  uint8_t data;             // data strips of a stripe row
  uint8_t parity;           // parity strips of a stripe row (PARITY)
  uint8_t copies;           // members each data strip is on (COLUMNS; 1 for PARITY)
  uint8_t half_sync_units;  // RaidModeRow::half_sync_units
  uint32_t in_use;          // slots the launch's entry shows in use (ONLINE, REBUILD)
  uint32_t step;            // a step this launch: stripes (PARITY) or group blocks
                            // (COLUMNS); 0 when no shard can serve the group

  constexpr bool served() const { return shape != RaidShape::NONE; }
  constexpr bool has_parity() const { return shape == RaidShape::PARITY; }
  constexpr bool mirrored() const { return shape == RaidShape::COLUMNS && copies >= 2; }
  constexpr uint32_t stripe_strips() const { return uint32_t{data} + parity; }
  constexpr uint32_t all_slots() const { return members >= 32 ? 0xFFFFFFFFu : (1u << members) - 1; }
  // The members a write's completion depends on: every member of a parity
  // group (its stripes span them all), else the copies it `touched`.
  constexpr uint32_t write_depends_on(uint32_t touched) const { return has_parity() ? all_slots() : touched; }
  // Deallocation reaches the members of a column group; on a parity group it
  // is advisory (the blocks keep their parity).
  constexpr bool deallocates() const { return !has_parity(); }
  constexpr ColumnLayout columns() const {
    return shape == RaidShape::COLUMNS ? ColumnLayout{data, copies} : ColumnLayout{0, 0};
  }
  constexpr ParityShape parity_shape() const {
    return shape == RaidShape::PARITY ? ParityShape{members, data, parity, parity == 2}
                                      : ParityShape{members, 0, 0, false};
  }
};

// The geometry of a group of `members` members in `mode` (in_use and step are
// the launch plan's to fill).
constexpr GroupView raid_geometry(uint16_t mode, uint32_t members) {
  const RaidModeRow r = raid_mode_row(mode);
  GroupView v{mode, RaidShape::NONE, static_cast<uint8_t>(members), 0, 0, 0, 0, 0, 0};
  if (members == 0 || members < r.min_members || members > UINT8_MAX) return v;
  if (r.shape == RaidShape::COLUMNS) {
    const uint32_t copies = r.copies == COPIES_EVERY_MEMBER ? members : r.copies;
    if (members % copies != 0) return v;
    v.data = static_cast<uint8_t>(members / copies);
    v.copies = static_cast<uint8_t>(copies);
  } else if (r.shape == RaidShape::PARITY) {
    v.data = static_cast<uint8_t>(members - r.parity);
    v.parity = r.parity;
    v.copies = 1;
  } else {
    return v;
  }
  v.shape = r.shape;
  v.half_sync_units = r.half_sync_units;
  return v;
}

constexpr ColumnLayout column_layout(uint16_t mode, uint32_t members) { return raid_geometry(mode, members).columns(); }
constexpr ParityShape parity_shape(uint16_t mode, uint32_t n) { return raid_geometry(mode, n).parity_shape(); }

// ---- placement (COLUMNS)

// Member slot of copy c of column k.
constexpr uint32_t column_copy_slot(const ColumnLayout& l, uint32_t members, uint32_t column, uint32_t c) {
  if (l.copies == 1) return column;
  if (l.width == 1) return c;
  return c == 0 ? column : members - 1 - column;
}

// The column whose copy member `slot` holds.
constexpr uint32_t column_of_slot(const ColumnLayout& l, uint32_t members, uint32_t slot) {
  if (l.copies == 1) return slot;
  if (l.width == 1) return 0;
  return slot < l.width ? slot : members - 1 - slot;
}

// ---- placement (PARITY)

// Member of role r in stripe s, and the role of member k.
constexpr uint32_t role_member(const ParityShape& sh, uint64_t s, uint32_t r) {
  const uint32_t p = sh.n - 1 - static_cast<uint32_t>(s % sh.n);
  if (r == sh.d) return p;
  if (r == sh.d + 1) return (p + 1) % sh.n;
  return (p + sh.red + r) % sh.n;
}
constexpr uint32_t member_role(const ParityShape& sh, uint64_t s, uint32_t k) {
  const uint32_t p = sh.n - 1 - static_cast<uint32_t>(s % sh.n);
  if (k == p) return sh.d;
  if (sh.red == 2 && k == (p + 1) % sh.n) return sh.d + 1;
  return (k + 2 * sh.n - p - sh.red) % sh.n;
}
