/*
 * Runs an emulated NVMe controller against a temporary image file by queueing commands in emulated
 * DMA memory, ringing doorbells and reading completions back. The fixture's rw builds a command,
 * and run or submit passes it through the queue host; the tests then compare image and memory with
 * known byte patterns. Fault tests inject first, submit next, and move time with clock::advance
 * instead of sleeping. The controller may work on its own thread, so tests wait until it has taken
 * a command before they move the clock or disable it.
 */
#include "kavro/emu/driver/nvme_controller.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/doorbell.h"
#include "kavro/emu/driver/queue_host.h"
#include "kavro/emu/emu_clock.h"
#include "eventually.h"

using namespace kavro::emu;
using namespace kavro::emu::nvme;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t IMAGE_BYTES = 16ull << 20;  // 32,768 blocks of 512 bytes
constexpr std::uint64_t P = 4096;

// Holds one zero-filled 16 MiB image, one DMA area and a controller with four queues, with a host
// on queue 1. Tests pick page numbers by hand, so two buffers in one test must not share a page
// unless that is intended.
struct Controller : ::testing::Test {
  std::string dir;
  DmaMemory dma{1};
  std::shared_ptr<ImageFile> image;
  std::unique_ptr<NvmeController> ctl;
  std::unique_ptr<QueueHost> host;
  // Counts on through every command and is not reset by start(), so tests that check command ids
  // save its value first.
  std::uint16_t next_cid = 1;

  Controller() {
    // mkdtemp replaces the X characters in place, so it needs this writable string rather than a
    // constant.
    std::string pattern = (std::filesystem::temp_directory_path() / "kavro-ctl-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    image = ImageFile::open(dir + "/drive.img", IMAGE_BYTES);
  }
  ~Controller() override {
    // The queue host works on the controller, so it goes first. The controller goes before the
    // directory that holds its image.
    host.reset();
    ctl.reset();
    std::filesystem::remove_all(dir);
  }

  // The shift gives the queue length: 9 means 512 entries, and 3 means 8 for tests that need the
  // queues to fill or wrap.
  void start(std::uint32_t queue_len_shift = 9, std::uint32_t qid = 1) {
    NvmeController::Config c;
    // Instance 3 with queue 1 is also what the hand-made doorbell ring further down names as its
    // source.
    c.instance = 3;
    c.image = image;
    c.queues = 4;
    c.queue_len_shift = queue_len_shift;
    c.timeout = DRIVE_TIMEOUT;
    ctl = std::make_unique<NvmeController>(dma, c);
    host = std::make_unique<QueueHost>(*ctl, dma, qid);
  }
  void SetUp() override { start(); }

  // Page i of the first kernel-pool node, and what lies there.
  std::uint64_t page(int i) const { return dma.pool().kern_node_paddr[0] + static_cast<std::uint64_t>(i) * P; }
  // Pass len when more than one page is used through the pointer, since the default asks for a
  // single page only.
  std::uint8_t* mem(std::uint64_t paddr, std::uint64_t len = P) const {
    return static_cast<std::uint8_t*>(dma.view(paddr, len));
  }
  // Reads the image file directly, not through the controller, so a check does not depend on the
  // read path under test. EXPECT is used because ASSERT cannot appear in a function that returns a
  // value.
  std::vector<std::uint8_t> image_bytes(std::uint64_t offset, std::uint64_t len) const {
    std::vector<std::uint8_t> out(len);
    EXPECT_EQ(image->read(offset, out.data(), len), 0);
    return out;
  }
  // Byte i is seed + 7 * i modulo 256: seed 0x11 gives 0x11, 0x18, 0x1F. The sequence repeats
  // every 256 bytes, so every 512-byte block of a pattern starts with the seed again.
  static void fill(std::uint8_t* p, std::uint64_t len, std::uint8_t seed) {
    for (std::uint64_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  static std::vector<std::uint8_t> pattern(std::uint64_t len, std::uint8_t seed) {
    std::vector<std::uint8_t> v(len);
    fill(v.data(), len, seed);
    return v;
  }

  // Addresses namespace 1 and takes a fresh command id. blocks is the real count, so 8 means 4096
  // bytes with 512-byte blocks; slba counts in the block size of the controller that gets the
  // command.
  Sqe rw(std::uint8_t op, std::uint64_t slba, std::uint32_t blocks, std::uint64_t prp1, std::uint64_t prp2 = 0) {
    return block_command(op, next_cid++, 1, slba, blocks, prp1, prp2);
  }
  // Submits, rings and waits for the one completion.
  Cqe run(const Sqe& s) {
    // No other completion may be due here, because wait(1) takes whichever comes first.
    host->push(s);
    host->ring();
    auto got = host->wait(1);
    EXPECT_EQ(got.size(), 1u);
    // After a failed wait a blank entry is returned, so the caller reports mismatches instead of
    // indexing an empty vector.
    return got.empty() ? Cqe{} : got[0];
  }
  // Leaves the completion in the queue; the test must collect it with wait or reap.
  void submit(const Sqe& s) {
    host->push(s);
    host->ring();
  }
};

// --- commands, straight into a queue ---

struct CommandCase {
  const char* name;
  // Sets up memory and image, returns the command.
  std::function<Sqe(Controller&)> build;
  // Expected status code of the completion, compared for every case, failing ones included.
  std::uint16_t status;
  // Checks image and memory afterwards.
  std::function<void(Controller&)> check;
};

// The cases share one controller and one image and run in order, and later ones build on earlier
// ones. The first writes data_a to blocks 16-23, which several rejected writes then check for
// being unchanged; the deallocate case relies on blocks 100 and 500 written before it. Keep the
// order when adding a case.
TEST_F(Controller, CommandTable) {
  const auto data_a = pattern(8 * 512, 0x11);
  const std::vector<CommandCase> cases = {
      {"write, PRP1 only",
       [&](Controller& t) {
         std::memcpy(t.mem(t.page(0)), data_a.data(), data_a.size());
         return t.rw(OP_WRITE, 16, 8, t.page(0));
       },
       SC_SUCCESS, [&](Controller& t) { EXPECT_EQ(t.image_bytes(16 * 512, 4096), data_a); }},
      {"read, PRP1 with an offset into its page",
       [&](Controller& t) {
         std::memset(t.mem(t.page(1)), 0xEE, P);
         return t.rw(OP_READ, 16, 1, t.page(1) + 512);
       },
       SC_SUCCESS,
       [&](Controller& t) {
         EXPECT_EQ(t.mem(t.page(1))[511], 0xEE);  // before the buffer: untouched
         EXPECT_EQ(std::vector<std::uint8_t>(t.mem(t.page(1)) + 512, t.mem(t.page(1)) + 1024),
                   std::vector<std::uint8_t>(data_a.begin(), data_a.begin() + 512));
         EXPECT_EQ(t.mem(t.page(1))[1024], 0xEE);  // after it too
       }},
      {"write, PRP1 and PRP2 on pages apart",
       [&](Controller& t) {
         t.fill(t.mem(t.page(2)), P, 0x21);
         t.fill(t.mem(t.page(5)), P, 0x52);
         // 16 blocks are 8192 bytes, exactly two pages, so PRP2 names the second data page itself
         // and not a list.
         return t.rw(OP_WRITE, 100, 16, t.page(2), t.page(5));
       },
       SC_SUCCESS,
       [&](Controller& t) {
         EXPECT_EQ(t.image_bytes(100 * 512, P), pattern(P, 0x21));
         EXPECT_EQ(t.image_bytes(100 * 512 + P, P), pattern(P, 0x52));
       }},
      {"write, PRP1 mid-page then PRP2",
       [&](Controller& t) {
         t.fill(t.mem(t.page(6)), P, 0x61);
         t.fill(t.mem(t.page(8)), P, 0x81);
         // PRP1 covers only what is left of its page, 4096 - 2048 bytes, and the rest comes from
         // the start of page 8.
         return t.rw(OP_WRITE, 300, 8, t.page(6) + 2048, t.page(8));  // 2 KiB + 2 KiB
       },
       SC_SUCCESS,
       [&](Controller& t) {
         auto want = pattern(P, 0x61);
         EXPECT_EQ(t.image_bytes(300 * 512, 2048), std::vector<std::uint8_t>(want.begin() + 2048, want.end()));
         auto want2 = pattern(P, 0x81);
         EXPECT_EQ(t.image_bytes(300 * 512 + 2048, 2048),
                   std::vector<std::uint8_t>(want2.begin(), want2.begin() + 2048));
       }},
      {"read, 128 KiB through a PRP list that chains to a second list page",
       [&](Controller& t) {
         auto src = pattern(128 * 1024, 0x33);
         // Puts the source data into the image directly, at block 4096, so that only the read goes
         // through the controller.
         EXPECT_EQ(t.image->write(4096 * 512, src.data(), src.size()), 0);
         // 32 pages: PRP1 + 31 list entries. The list starts 16 bytes before the
         // end of page 40: one data entry, then the chain to page 41.
         auto* l1 = reinterpret_cast<std::uint64_t*>(t.mem(t.page(40)) + P - 16);
         l1[0] = t.page(101);
         // The last slot of a list page is a chain pointer here because more than one page is
         // still to come. The count works out as 1 page from PRP1, 1 from this list page and 30
         // from the next: 32 pages, or 128 KiB.
         l1[1] = t.page(41);
         auto* l2 = reinterpret_cast<std::uint64_t*>(t.mem(t.page(41)));
         for (int i = 0; i < 30; ++i) l2[i] = t.page(102 + 2 * i);  // every other page: no merging
         return t.rw(OP_READ, 4096, 256, t.page(100), t.page(40) + P - 16);
       },
       SC_SUCCESS,
       [&](Controller& t) {
         auto src = pattern(128 * 1024, 0x33);
         std::vector<std::uint8_t> got;
         // Gathers the pages in the order the PRPs name them, so an entry that was skipped or
         // taken twice shifts the comparison.
         got.insert(got.end(), t.mem(t.page(100)), t.mem(t.page(100)) + P);
         got.insert(got.end(), t.mem(t.page(101)), t.mem(t.page(101)) + P);
         for (int i = 0; i < 30; ++i) got.insert(got.end(), t.mem(t.page(102 + 2 * i)), t.mem(t.page(102 + 2 * i)) + P);
         EXPECT_EQ(got, src);
       }},
      {"write, PRP1 outside DMA memory",
       [&](Controller& t) { return t.rw(OP_WRITE, 16, 8, 0x1000); }, SC_DATA_TRANSFER_ERROR,
       [&](Controller& t) { EXPECT_EQ(t.image_bytes(16 * 512, 4096), data_a); }},
      {"read, last list entry outside DMA memory: nothing moves",
       [&](Controller& t) {
         std::memset(t.mem(t.page(200)), 0xEE, P);
         auto* l = reinterpret_cast<std::uint64_t*>(t.mem(t.page(201)));
         l[0] = t.page(202);
         // 24 blocks need three pages: PRP1 and two list entries, of which this is the last. Page
         // 200 keeps its 0xEE only if all entries are checked before the first byte is copied.
         l[1] = DmaMemory::BAR_PHYS_BASE;  // registers are not DMA memory
         return t.rw(OP_READ, 16, 24, t.page(200), t.page(201));
       },
       SC_DATA_TRANSFER_ERROR, [&](Controller& t) { EXPECT_EQ(t.mem(t.page(200))[0], 0xEE); }},
      {"write, PRP2 data page not page-aligned",
       [&](Controller& t) { return t.rw(OP_WRITE, 16, 16, t.page(0), t.page(1) + 8); }, SC_PRP_OFFSET_INVALID,
       [&](Controller& t) { EXPECT_EQ(t.image_bytes(16 * 512, 4096), data_a); }},
      {"write, past the namespace",
       [&](Controller& t) { return t.rw(OP_WRITE, 32768 - 4, 8, t.page(0)); }, SC_LBA_OUT_OF_RANGE,
       [&](Controller& t) { EXPECT_EQ(t.image_bytes(IMAGE_BYTES - 2048, 2048), std::vector<std::uint8_t>(2048)); }},
      {"read, starting LBA that wraps 64 bits",
       [&](Controller& t) { return t.rw(OP_READ, ~0ull - 2, 8, t.page(0)); }, SC_LBA_OUT_OF_RANGE, nullptr},
      {"read, more than the largest transfer",
       [&](Controller& t) { return t.rw(OP_READ, 0, 520, t.page(0), t.page(1)); }, SC_INVALID_FIELD, nullptr},
      {"write, namespace 2", [&](Controller& t) {
         Sqe s = t.rw(OP_WRITE, 0, 1, t.page(0));
         s.nsid = 2;
         return s;
       },
       SC_INVALID_NAMESPACE, nullptr},
      {"unknown opcode", [&](Controller& t) { return t.rw(0x7F, 0, 1, t.page(0)); }, SC_INVALID_OPCODE, nullptr},
      {"flush", [&](Controller& t) { return t.rw(OP_FLUSH, 0, 1, 0); }, SC_SUCCESS, nullptr},
      {"write with FUA", [&](Controller& t) {
         t.fill(t.mem(t.page(3)), P, 0x77);
         Sqe s = t.rw(OP_WRITE, 500, 8, t.page(3));
         // The bit is OR-ed in because this dword also carries the block count.
         s.cdw12 |= FUA_BIT;
         return s;
       },
       SC_SUCCESS, [&](Controller& t) { EXPECT_EQ(t.image_bytes(500 * 512, P), pattern(P, 0x77)); }},
      {"write zeroes", [&](Controller& t) { return t.rw(OP_WRITE_ZEROES, 16, 4, 0); }, SC_SUCCESS,
       [&](Controller& t) {
         // Four blocks from 16 are cleared, 16-19. Blocks 20-23 must still hold the second half of
         // data_a.
         EXPECT_EQ(t.image_bytes(16 * 512, 2048), std::vector<std::uint8_t>(2048));
         EXPECT_EQ(t.image_bytes(20 * 512, 2048), std::vector<std::uint8_t>(data_a.begin() + 2048, data_a.end()));
       }},
      {"deallocate two ranges", [&](Controller& t) {
         auto* r = reinterpret_cast<DsmRange*>(t.mem(t.page(9)));
         // Each range is attributes, block count and first block: here 8 blocks from 100, then the
         // single block 500.
         r[0] = DsmRange{0, 8, 100};
         r[1] = DsmRange{0, 1, 500};
         // rw supplies only the header and PRP1. The three dwords set below mean something else
         // for this opcode, so what rw put there is replaced.
         Sqe s = t.rw(OP_DSM, 0, 1, t.page(9));
         s.cdw10 = 1;  // two ranges
         s.cdw11 = DSM_DEALLOCATE;
         s.cdw12 = 0;
         return s;
       },
       SC_SUCCESS,
       [&](Controller& t) {
         EXPECT_EQ(t.image_bytes(100 * 512, P), std::vector<std::uint8_t>(P));
         EXPECT_EQ(t.image_bytes(500 * 512, 512), std::vector<std::uint8_t>(512));
         EXPECT_EQ(t.image_bytes(501 * 512, 512)[0], pattern(P, 0x77)[512]);  // just after the range: kept
       }},
      {"deallocate with a range past the namespace: nothing deallocated", [&](Controller& t) {
         t.fill(t.mem(t.page(4)), P, 0x44);
         EXPECT_EQ(t.image->write(600 * 512, t.mem(t.page(4)), P), 0);
         auto* r = reinterpret_cast<DsmRange*>(t.mem(t.page(9)));
         r[0] = DsmRange{0, 8, 600};
         // 32767 + 8 runs past the 32768 blocks. The valid range comes first, so applying ranges
         // one by one as they are read would already have wiped block 600.
         r[1] = DsmRange{0, 8, 32767};
         Sqe s = t.rw(OP_DSM, 0, 1, t.page(9));
         s.cdw10 = 1;
         s.cdw11 = DSM_DEALLOCATE;
         s.cdw12 = 0;
         return s;
       },
       SC_LBA_OUT_OF_RANGE, [&](Controller& t) { EXPECT_EQ(t.image_bytes(600 * 512, P), pattern(P, 0x44)); }},
  };
  // One command is outstanding at a time, so the reported head equals the number of commands run
  // so far. With 512 entries this table never wraps the queue, which is also why the phase stays
  // 1.
  std::uint16_t head = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sqe s = c.build(*this);
    Cqe e = run(s);
    head = static_cast<std::uint16_t>(head + 1);
    EXPECT_EQ(e.cid, s.cid);
    EXPECT_EQ(e.sq_id, 1);
    EXPECT_EQ(e.sq_head, head);  // the entry after this command
    EXPECT_TRUE(e.phase());
    EXPECT_EQ(e.code(), c.status);
    // Cases with nothing further to check pass nullptr.
    if (c.check) c.check(*this);
  }
}

TEST_F(Controller, FourKibBlocksAddressTheImageInFourKibUnits) {
  NvmeController::Config c;
  c.instance = 4;
  c.image = image;
  // Blocks of 1 << 12 bytes divide the 16 MiB image into 4096 blocks, so 4095 is the last valid
  // one, and block 3 starts at byte 12288.
  c.lba_shift = 12;
  c.queues = 1;
  c.timeout = DRIVE_TIMEOUT;
  NvmeController big(dma, c);
  QueueHost q(big, dma, 1);
  fill(mem(page(0)), P, 0x12);
  q.push(rw(OP_WRITE, 3, 1, page(0)));
  q.ring();
  ASSERT_EQ(q.wait(1).size(), 1u);
  EXPECT_EQ(image_bytes(3 * P, P), pattern(P, 0x12));
  q.push(rw(OP_READ, 4095, 2, page(1), page(2)));  // the last block and one past it
  q.ring();
  auto e = q.wait(1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].code(), SC_LBA_OUT_OF_RANGE);
}

TEST_F(Controller, WriteZeroesAndDeallocateGiveTheSpaceBack) {
  const std::uint64_t len = 128 * 1024;
  // st_blocks counts allocated space in units of 512 bytes. The file's size would not show whether
  // holes were punched.
  auto used = [&] {
    struct stat st {};
    ::stat((dir + "/drive.img").c_str(), &st);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  std::vector<std::uint8_t> data(len, 0x5A);
  ASSERT_EQ(image->write(0, data.data(), len), 0);
  ASSERT_EQ(image->write(1 << 20, data.data(), len), 0);
  // A file system may allocate space late, so the data is flushed before the first measurement.
  ASSERT_EQ(image->flush(), 0);
  ASSERT_GE(used(), 2 * len);
  EXPECT_EQ(run(rw(OP_WRITE_ZEROES, 0, 256, 0)).code(), SC_SUCCESS);
  auto* r = reinterpret_cast<DsmRange*>(mem(page(9)));
  // The second extent was written at byte 1 << 20, which is block 2048.
  r[0] = DsmRange{0, 256, (1 << 20) / 512};
  Sqe s = rw(OP_DSM, 0, 1, page(9));
  s.cdw10 = 0;
  s.cdw11 = DSM_DEALLOCATE;
  EXPECT_EQ(run(s).code(), SC_SUCCESS);
  // Freeing just one of the two extents would leave 128 KiB allocated, so falling below that needs
  // both commands to have worked.
  EXPECT_LT(used(), len);
  EXPECT_EQ(image_bytes(0, len), std::vector<std::uint8_t>(len));
}

// --- the queues ---

TEST_F(Controller, PhaseTagFlipsOnEveryWrapOfTheCompletionQueue) {
  start(3);  // 8 entries: 30 commands wrap the queues three times
  std::vector<Cqe> all;
  std::vector<std::uint32_t> batch_tail;  // SQ tail rung with each command
  std::uint16_t cid0 = next_cid;
  std::uint32_t tail = 0;
  while (all.size() < 30) {
    std::size_t sent = 0;
    // Fills the queue as far as it allows, then rings once for the whole batch; the id check stops
    // the last batch at 30 commands in all.
    while (host->can_submit() && next_cid < cid0 + 30) {
      host->push(rw(OP_READ, next_cid, 1, page(0)));
      tail = (tail + 1) % 8;
      ++sent;
    }
    host->ring();
    // One ring covers the batch, so each of its commands gets the same tail as its upper limit for
    // the head check below.
    batch_tail.insert(batch_tail.end(), sent, tail);
    auto got = host->wait(sent);
    ASSERT_EQ(got.size(), sent);
    all.insert(all.end(), got.begin(), got.end());
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].cid, cid0 + i);
    // Completion i lands in slot i % 8 on pass i / 8. Even passes carry phase 1 and odd ones phase
    // 0, so completion 8 is the first with phase 0.
    EXPECT_EQ(all[i].phase(), (i / 8) % 2 == 0);
    // The head reported lies past this command and not past what was rung.
    const std::uint32_t after = (i + 1) % 8;
    // Both sides are distances around the ring, measured from the slot after this command. For i =
    // 0 and a tail of 7, heads 1 to 7 give 0 to 6 and pass, while head 0 gives 7 and fails.
    EXPECT_LE((all[i].sq_head + 8 - after) % 8, (batch_tail[i] + 8 - after) % 8);
    EXPECT_EQ(all[i].code(), SC_SUCCESS);
  }
  // In memory: slots 0-5 hold the fourth pass (completions 24-29, phase 0), 6-7 the third (phase 1).
  auto* cq = reinterpret_cast<const Cqe*>(mem(ctl->cq_paddr(1)));
  EXPECT_EQ(cq[5].cid, cid0 + 29);
  EXPECT_FALSE(cq[5].phase());
  EXPECT_EQ(cq[6].cid, cid0 + 22);
  EXPECT_TRUE(cq[6].phase());
}

TEST_F(Controller, AFullCompletionQueueHoldsCompletionsUntilItsHeadMoves) {
  start(3);  // 8 entries: 7 completions fill the CQ
  const std::uint16_t first = next_cid;
  for (int i = 0; i < 7; ++i) host->push(rw(OP_READ, 0, 1, page(0)));
  host->ring();
  // Passing false takes the entries without ringing the head doorbell.
  auto a = host->wait(7, false);
  ASSERT_EQ(a.size(), 7u);
  // Taken but the head not rung: the controller still sees a full CQ.
  std::vector<Cqe> b;
  for (int i = 0; i < 7; ++i) {
    // A different seed per write lets the wait below recognise the last one, seed 6 at block 1048.
    fill(mem(page(10 + i)), P, static_cast<std::uint8_t>(i));
    Sqe s = rw(OP_WRITE, 1000 + 8 * i, 8, page(10 + i));
    host->push(s);
  }
  host->ring();
  // The writes are done (data moves at fetch) but none may be posted.
  ASSERT_TRUE(eventually([&] { return image_bytes((1000 + 48) * 512, P) == pattern(P, 6); }));
  // The head must stay unrung here as well; ringing it would make room and let the held
  // completions through.
  auto b0 = host->reap(SIZE_MAX, false);
  EXPECT_TRUE(b0.empty());
  auto* cq = reinterpret_cast<const Cqe*>(mem(ctl->cq_paddr(1)));
  EXPECT_EQ(cq[7].status, 0);      // the one free slot stays unwritten
  EXPECT_EQ(cq[0].cid, first);     // and the oldest entry is not overwritten
  // Frees the queue. The seven completions then arrive in submission order, the first in slot 7
  // and the others from slot 0 on.
  host->ring_head();
  b = host->wait(7);
  ASSERT_EQ(b.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(b[i].cid, first + 7 + i);
    EXPECT_EQ(b[i].code(), SC_SUCCESS);
  }
}

// Queue 2 runs a command first and queue 1 follows. With a shared index the second completion
// would report head 2 instead of 1. Both queues reach the same image, so the read finds what the
// write left.
TEST_F(Controller, EachQueueKeepsItsOwnIndices) {
  QueueHost q2(*ctl, dma, 2);
  fill(mem(page(0)), P, 0x99);
  q2.push(rw(OP_WRITE, 40, 8, page(0)));
  q2.ring();
  auto e2 = q2.wait(1);
  ASSERT_EQ(e2.size(), 1u);
  EXPECT_EQ(e2[0].sq_id, 2);
  EXPECT_EQ(e2[0].sq_head, 1);
  Cqe e1 = run(rw(OP_READ, 40, 8, page(1)));
  EXPECT_EQ(e1.sq_id, 1);
  EXPECT_EQ(e1.sq_head, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(mem(page(1)), mem(page(1)) + P), pattern(P, 0x99));
}

TEST_F(Controller, ResetDropsQueuedAndRunningCommandsWithoutCompletions) {
  // Running: one delayed write and one hung read. Queued: two writes the
  // disabled controller never fetched.
  fill(mem(page(0)), P, 0xAB);
  // Faults are used up in the order injected: the delay meets the write submitted first, the hang
  // meets the read.
  ctl->inject({.action = ControllerFault::Action::DELAY, .delay = 5s});
  ctl->inject({.action = ControllerFault::Action::HANG});
  submit(rw(OP_WRITE, 64, 8, page(0)));
  std::memset(mem(page(1)), 0xEE, P);
  submit(rw(OP_READ, 64, 8, page(1)));
  // Both commands must have been fetched before the controller is disabled; otherwise they would
  // count as queued rather than running.
  ASSERT_TRUE(eventually([&] { return ctl->outstanding() == 2; }));
  ctl->disable();
  host->push(rw(OP_WRITE, 72, 8, page(0)));
  host->push(rw(OP_WRITE, 80, 8, page(0)));
  host->ring();
  ctl->reset();
  EXPECT_EQ(ctl->outstanding(), 0u);
  clock::advance(DRIVE_TIMEOUT + 1s);  // nothing left to time out
  // Three pages from block 64 cover blocks 64-87: the delayed write at 64 and the two unfetched
  // ones at 72 and 80. None may have landed.
  EXPECT_EQ(image_bytes(64 * 512, 3 * P), std::vector<std::uint8_t>(3 * P));
  EXPECT_EQ(mem(page(1))[0], 0xEE);
  auto* sq_db = static_cast<std::uint32_t*>(dma.view(ctl->sq_doorbell_paddr(1), 4));
  EXPECT_EQ(*sq_db, 0u);  // the doorbell reads zero again

  // The queues start afresh from slot 0 with phase 1, as the service expects
  // after clearing them.
  std::memset(mem(ctl->sq_paddr(1)), 0, 512 * SQE_BYTES);
  // A leftover entry with phase 1 would look like a new completion to a host that starts again at
  // slot 0.
  std::memset(mem(ctl->cq_paddr(1)), 0, 512 * CQE_BYTES);
  // The old host has already pushed four commands, so its tail no longer matches the controller's
  // indices; a new one starts from zero.
  host = std::make_unique<QueueHost>(*ctl, dma, 1);
  Cqe e = run(rw(OP_WRITE, 88, 8, page(0)));
  EXPECT_EQ(e.code(), SC_SUCCESS);
  EXPECT_EQ(e.sq_head, 1);
  EXPECT_TRUE(e.phase());
  EXPECT_TRUE(host->reap().empty());  // no stale completion of the dropped commands
}

TEST_F(Controller, AnInvalidTailDoorbellIsIgnored) {
  auto* sq_db = static_cast<std::uint32_t*>(dma.view(ctl->sq_doorbell_paddr(1), 4));
  wake::ring(sq_db, 600, {wake::SourceKind::PD_SUBMIT, 3, 1});  // past the 512 entries
  host->push(rw(OP_READ, 0, 1, page(0)));
  // Writes the host's own tail, 1, over the 600. Had the bad value been taken, the controller
  // would be looking for commands outside the queue.
  host->ring();  // a good value afterwards is served
  EXPECT_EQ(host->wait(1).size(), 1u);
}

// --- injected faults ---

TEST_F(Controller, FailsTheNextCommandsWithTheGivenStatusAndMovesNoData) {
  std::memset(mem(page(1)), 0xEE, P);
  // The fault is spent after two commands, so the third read succeeds. The image was never
  // written, so that read turns the 0xEE into 0.
  ctl->inject({.action = ControllerFault::Action::FAIL, .status = SC_UNRECOVERED_READ_ERROR, .count = 2});
  EXPECT_EQ(run(rw(OP_READ, 0, 8, page(1))).code(), SC_UNRECOVERED_READ_ERROR);
  EXPECT_EQ(mem(page(1))[0], 0xEE);
  EXPECT_EQ(run(rw(OP_READ, 0, 8, page(1))).code(), SC_UNRECOVERED_READ_ERROR);
  EXPECT_EQ(run(rw(OP_READ, 0, 8, page(1))).code(), SC_SUCCESS);
  EXPECT_EQ(mem(page(1))[0], 0);
}

// A count of 0 keeps a fault active until clear_faults. Ranges include their last block: 107 still
// fails for reads and 108 does not, and touching a single block of the range is enough.
TEST_F(Controller, FailsEveryCommandMeetingAnLbaRange) {
  fill(mem(page(0)), P, 1);
  // Reads of blocks 100-107 fail with a media error; writes there still work.
  ctl->inject({.action = ControllerFault::Action::FAIL,
                .status = SC_UNRECOVERED_READ_ERROR,
                .count = 0,
                .opcode = OP_READ,
                .first_lba = 100,
                .lba_count = 8});
  // Every write to 200-201 fails with a write fault.
  ctl->inject({.action = ControllerFault::Action::FAIL,
                .status = SC_WRITE_FAULT,
                .count = 0,
                .first_lba = 200,
                .lba_count = 2});
  EXPECT_EQ(run(rw(OP_WRITE, 96, 8, page(0))).code(), SC_SUCCESS);   // 96-103 meets it, but is a write
  EXPECT_EQ(run(rw(OP_READ, 92, 8, page(1))).code(), SC_SUCCESS);    // 92-99: just below
  EXPECT_EQ(run(rw(OP_READ, 107, 1, page(1))).code(), SC_UNRECOVERED_READ_ERROR);
  EXPECT_EQ(run(rw(OP_READ, 96, 8, page(1))).code(), SC_UNRECOVERED_READ_ERROR);
  EXPECT_EQ(run(rw(OP_READ, 108, 8, page(1))).code(), SC_SUCCESS);   // just above
  // Blocks 192-207 only partly overlap 200-201, yet the whole write fails; the image check further
  // down covers all 16 blocks.
  EXPECT_EQ(run(rw(OP_WRITE, 192, 16, page(0), page(1))).code(), SC_WRITE_FAULT);
  EXPECT_EQ(run(rw(OP_WRITE, 201, 1, page(0))).code(), SC_WRITE_FAULT);  // every time
  EXPECT_EQ(image_bytes(192 * 512, 16 * 512), std::vector<std::uint8_t>(16 * 512));
  EXPECT_EQ(run(rw(OP_FLUSH, 0, 1, 0)).code(), SC_SUCCESS);  // names no blocks
  ctl->clear_faults();
  EXPECT_EQ(run(rw(OP_READ, 100, 1, page(1))).code(), SC_SUCCESS);
}

TEST_F(Controller, ADelayedCompletionMovesItsDataWhenItIsDue) {
  fill(mem(page(0)), P, 0x3C);
  ctl->inject({.action = ControllerFault::Action::DELAY, .delay = 5s});
  submit(rw(OP_WRITE, 8, 8, page(0)));
  // The command has to be with the controller before the clock moves, because its delay can only
  // run from then.
  ASSERT_TRUE(eventually([&] { return ctl->outstanding() == 1; }));
  EXPECT_EQ(image_bytes(8 * 512, P), std::vector<std::uint8_t>(P));
  clock::advance(5s);
  auto e = host->wait(1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].code(), SC_SUCCESS);
  EXPECT_EQ(image_bytes(8 * 512, P), pattern(P, 0x3C));
}

TEST_F(Controller, ADelayPastTheTimeOutIsAbortedAndNeverTouchesItsPages) {
  std::memset(mem(page(1)), 0xEE, P);
  ASSERT_EQ(image->write(8 * 512, pattern(P, 9).data(), P), 0);
  // The delay ends 10 s after the time-out. Advancing by the time-out brings the abort, and 20 s
  // more passes the moment at which the read would have filled the page.
  ctl->inject({.action = ControllerFault::Action::DELAY, .delay = DRIVE_TIMEOUT + 10s});
  submit(rw(OP_READ, 8, 8, page(1)));
  ASSERT_TRUE(eventually([&] { return ctl->outstanding() == 1; }));
  clock::advance(DRIVE_TIMEOUT);
  auto e = host->wait(1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].code(), SC_ABORT_REQUESTED);
  EXPECT_EQ(ctl->outstanding(), 0u);
  clock::advance(20s);  // past the delay too
  EXPECT_EQ(run(rw(OP_FLUSH, 0, 1, 0)).code(), SC_SUCCESS);  // the controller has looked at its clock again
  EXPECT_EQ(mem(page(1))[0], 0xEE);
}

TEST_F(Controller, AHeldCompletionIsDeliveredLateBeforeTheTimeOut) {
  fill(mem(page(0)), P, 0x5E);
  ctl->inject({.action = ControllerFault::Action::HOLD});
  // Kept for its id, which tells the late completion apart from that of the read that overtakes
  // it.
  Sqe held = rw(OP_WRITE, 24, 8, page(0));
  submit(held);
  ASSERT_TRUE(eventually([&] { return ctl->outstanding() == 1; }));
  EXPECT_EQ(image_bytes(24 * 512, P), pattern(P, 0x5E));  // the data is there, the completion is not
  // Later commands overtake it.
  EXPECT_EQ(run(rw(OP_READ, 24, 8, page(1))).code(), SC_SUCCESS);
  // One second short of the time-out, so the command is still there to be released.
  clock::advance(DRIVE_TIMEOUT - 1s);
  EXPECT_EQ(ctl->release_held(), 1);
  auto e = host->wait(1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].cid, held.cid);
  EXPECT_EQ(e[0].code(), SC_SUCCESS);
}

TEST_F(Controller, AHeldCompletionNotReleasedInTimeIsAborted) {
  ctl->inject({.action = ControllerFault::Action::HOLD});
  submit(rw(OP_WRITE, 24, 8, page(0)));
  ASSERT_TRUE(eventually([&] { return ctl->outstanding() == 1; }));
  clock::advance(DRIVE_TIMEOUT);
  auto e = host->wait(1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].code(), SC_ABORT_REQUESTED);
  // The abort has used up the held command; releasing it as well would complete the same id twice.
  EXPECT_EQ(ctl->release_held(), 0);
}

TEST_F(Controller, AHungCommandCompletesOnlyByTheTimeOut) {
  std::memset(mem(page(1)), 0xEE, P);
  ASSERT_EQ(image->write(0, pattern(P, 4).data(), P), 0);
  ctl->inject({.action = ControllerFault::Action::HANG});
  Sqe hung = rw(OP_READ, 0, 8, page(1));
  submit(hung);
  ASSERT_TRUE(eventually([&] { return ctl->outstanding() == 1; }));
  // Stops a second early. The flush makes the controller look at the new time, and the hung read
  // must still be outstanding; the last second then reaches the time-out exactly, and that is
  // enough for the abort.
  clock::advance(DRIVE_TIMEOUT - 1s);
  EXPECT_EQ(run(rw(OP_FLUSH, 0, 1, 0)).code(), SC_SUCCESS);  // served after the clock moved
  EXPECT_EQ(ctl->outstanding(), 1u);
  clock::advance(1s);
  auto e = host->wait(1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].cid, hung.cid);
  EXPECT_EQ(e[0].code(), SC_ABORT_REQUESTED);
  EXPECT_EQ(mem(page(1))[0], 0xEE);
}

TEST_F(Controller, AVanishedControllerNeverCompletesOrMovesDataAgain) {
  fill(mem(page(0)), P, 0x42);
  std::memset(mem(page(1)), 0xEE, P);
  ctl->inject({.action = ControllerFault::Action::DELAY, .delay = 1s});
  ctl->inject({.action = ControllerFault::Action::HOLD});
  ctl->inject({.action = ControllerFault::Action::DELAY, .delay = 1s});
  // The three commands meet the three faults in the order injected, so swapping two lines here
  // would change which one is delayed or held.
  submit(rw(OP_WRITE, 0, 8, page(0)));   // delayed write
  submit(rw(OP_WRITE, 64, 8, page(0)));  // held: its data already landed
  submit(rw(OP_READ, 64, 8, page(1)));   // delayed read
  ASSERT_TRUE(eventually([&] { return ctl->outstanding() == 3; }));
  ctl->vanish();
  EXPECT_EQ(ctl->outstanding(), 0u);
  // The held write is dropped along with the others, so there is nothing to release.
  EXPECT_EQ(ctl->release_held(), 0);
  clock::advance(DRIVE_TIMEOUT + 1s);
  submit(rw(OP_WRITE, 128, 8, page(0)));
  EXPECT_TRUE(host->reap().empty());
  // Block 0 is the target of the delayed write and must still be zero although its delay has long
  // passed. The check on block 128 does the same for the write submitted after the controller
  // vanished.
  EXPECT_EQ(image_bytes(0, P), std::vector<std::uint8_t>(P));
  EXPECT_EQ(mem(page(1))[0], 0xEE);
  EXPECT_EQ(image_bytes(128 * 512, P), std::vector<std::uint8_t>(P));
  EXPECT_TRUE(ctl->vanished());
}

TEST_F(Controller, ALostCommandOutlivesItsTimeOutAndMovesItsDataOnlyWhenReleasedLate) {
  std::memset(mem(page(1)), 0xEE, P);
  ASSERT_EQ(image->write(0, pattern(P, 4).data(), P), 0);
  // Unlike a hung command, a lost one is not aborted at the time-out. It stays outstanding until
  // release_late, and only then does its data move, which models a device writing to memory long
  // after the caller expected it.
  ctl->inject({.action = ControllerFault::Action::LOST});
  Sqe lost = rw(OP_READ, 0, 8, page(1));
  submit(lost);
  ASSERT_TRUE(eventually([&] { return ctl->outstanding() == 1; }));
  clock::advance(DRIVE_TIMEOUT + 10s);
  EXPECT_EQ(run(rw(OP_FLUSH, 0, 1, 0)).code(), SC_SUCCESS);  // the clock was looked at: no abort
  EXPECT_EQ(ctl->outstanding(), 1u);
  EXPECT_EQ(mem(page(1))[0], 0xEE);
  EXPECT_EQ(ctl->release_late(), 1);
  auto e = host->wait(1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].cid, lost.cid);
  EXPECT_EQ(e[0].code(), SC_SUCCESS);
  EXPECT_EQ(std::vector<std::uint8_t>(mem(page(1)), mem(page(1)) + P), pattern(P, 4));
}

TEST_F(Controller, ADisabledControllerNeverDeliversALostCommand) {
  std::memset(mem(page(1)), 0xEE, P);
  ASSERT_EQ(image->write(0, pattern(P, 4).data(), P), 0);
  ctl->inject({.action = ControllerFault::Action::LOST});
  submit(rw(OP_READ, 0, 8, page(1)));
  ASSERT_TRUE(eventually([&] { return ctl->outstanding() == 1; }));
  // Disabling drops the lost read, so the release finds nothing and the page keeps its 0xEE.
  ctl->disable();
  EXPECT_EQ(ctl->release_late(), 0);
  EXPECT_TRUE(host->reap().empty());
  EXPECT_EQ(mem(page(1))[0], 0xEE);
}

TEST_F(Controller, AVanishedControllersRegisterPageReadsAllOnesUntilRevived) {
  // The register page is set in the configuration, so the fixture's controller is torn down, host
  // first, and built again.
  host.reset();
  ctl.reset();
  NvmeController::Config c;
  c.instance = 3;
  c.image = image;
  c.queues = 4;
  c.timeout = DRIVE_TIMEOUT;
  c.register_doorbell = page(20);
  ctl = std::make_unique<NvmeController>(dma, c);
  const auto* regs = reinterpret_cast<const std::uint32_t*>(mem(page(20)));
  EXPECT_EQ(regs[0], 0u);
  ctl->vanish();
  // A read from a PCI device that is gone returns all ones. The whole page is checked as 1024
  // words, and the index is printed for the first that differs.
  for (std::uint64_t i = 0; i < P / 4; ++i) ASSERT_EQ(regs[i], 0xFFFFFFFFu) << i;
  ctl->revive();
  for (std::uint64_t i = 0; i < P / 4; ++i) ASSERT_EQ(regs[i], 0u) << i;
}

TEST_F(Controller, FlippedImageBytesAreReadBackFlipped) {
  fill(mem(page(0)), P, 0x10);
  ASSERT_EQ(run(rw(OP_WRITE, 0, 8, page(0))).code(), SC_SUCCESS);
  ASSERT_EQ(ctl->flip_bytes(100, 3), 0);
  ASSERT_EQ(run(rw(OP_READ, 0, 8, page(1))).code(), SC_SUCCESS);
  auto want = pattern(P, 0x10);
  // Flipping inverts every bit. Byte 100 of the pattern is 0x10 + 700 modulo 256 = 0xCC, so it
  // must read back as 0x33; the bytes around the three keep their values.
  for (int i = 100; i < 103; ++i) want[i] = static_cast<std::uint8_t>(~want[i]);
  EXPECT_EQ(std::vector<std::uint8_t>(mem(page(1)), mem(page(1)) + P), want);
}

// A ring finds the controller idle almost always (its thread may be looking at
// its queues just then, and the ring then leaves the command to it): an idle
// controller without faults has executed and completed the command before the
// ring returns. With a fault injected every command goes to the thread.
TEST_F(Controller, AnIdleControllerCompletesTheCommandBeforeTheRingReturns) {
  bool done_by_ring = false;
  // One attempt proves little, since the thread may happen to be looking at its queues. A single
  // completion found right after a ring is enough, and 100 attempts bound the loop.
  for (int attempt = 0; attempt < 100 && !done_by_ring; ++attempt) {
    // Two adjacent pages are filled in one go. The seed changes with each attempt, so data left by
    // an earlier write cannot satisfy the check.
    fill(mem(page(0), 2 * P), 2 * P, static_cast<std::uint8_t>(attempt));
    submit(rw(OP_WRITE, 64, 16, page(0), page(1)));
    // reap does not wait, so an entry found here was posted by the time the ring had returned;
    // otherwise the wait below collects it.
    auto got = host->reap();
    done_by_ring = got.size() == 1;
    if (!done_by_ring) got = host->wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code(), SC_SUCCESS);
    EXPECT_EQ(image_bytes(64 * 512, P), pattern(P, static_cast<std::uint8_t>(attempt)));
  }
  EXPECT_TRUE(done_by_ring);

  ctl->inject({.action = ControllerFault::Action::DELAY, .delay = 1s});
  submit(rw(OP_READ, 64, 8, page(2)));
  // With the delay injected nothing may complete during the ring; the completion comes only after
  // the clock has moved by the full second.
  EXPECT_TRUE(host->reap().empty());
  ASSERT_TRUE(eventually([&] { return ctl->outstanding() == 1; }));
  clock::advance(1s);
  auto late = host->wait(1);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].code(), SC_SUCCESS);
}

}  // namespace
