// Request codes and records of the kernel driver's private control requests: the
// wire format shared by the service and the driver. Packed, little-endian, every
// size and key offset pinned below. Plain C++ only, so both sides can include it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kavro::driver {

static_assert(std::endian::native == std::endian::little, "driver records are little-endian");

// Private requests: device type 4, buffered, any access (0x40000 + 4 x function).
inline constexpr std::uint32_t IOCTL_GET_DMA_POOL = 0x42400;
inline constexpr std::uint32_t IOCTL_MAP_ADDR = 0x42404;
inline constexpr std::uint32_t IOCTL_UNMAP_ADDR = 0x42408;
inline constexpr std::uint32_t IOCTL_GET_PREALLOC_MEM = 0x4240C;
inline constexpr std::uint32_t IOCTL_PCI_NVME_QUERY = 0x42410;
inline constexpr std::uint32_t IOCTL_PCI_NVME_DEALLOC = 0x42414;
inline constexpr std::uint32_t IOCTL_PCI_NVME_RESET = 0x42418;
inline constexpr std::uint32_t IOCTL_ALLOC_ID = 0x4241C;
inline constexpr std::uint32_t IOCTL_FREE_ID = 0x42420;
inline constexpr std::uint32_t IOCTL_BLK_CREATE = 0x42424;
inline constexpr std::uint32_t IOCTL_BLK_DESTROY = 0x42428;
inline constexpr std::uint32_t IOCTL_BLK_RESET = 0x4242C;
inline constexpr std::uint32_t IOCTL_GET_CPU_NR = 0x4244C;
inline constexpr std::uint32_t IOCTL_DBLFW_SETUP = 0x42458;
inline constexpr std::uint32_t IOCTL_DBLFW_CLEAR = 0x4245C;
inline constexpr std::uint32_t IOCTL_GET_DRIVER_VERSION = 0x42460;
inline constexpr std::uint32_t IOCTL_FORCEKMEM_SET = 0x42464;
inline constexpr std::uint32_t IOCTL_PCI_INTERNAL_IO = 0x4246C;
inline constexpr std::uint32_t IOCTL_SED_SECURITY_SEND = 0x42474;
inline constexpr std::uint32_t IOCTL_SED_SECURITY_RECV = 0x42478;
inline constexpr std::uint32_t IOCTL_SET_PD_DG_ID = 0x4247C;
inline constexpr std::uint32_t IOCTL_PCI_NVME_CTRLER_DISABLE = 0x42480;
// PCI configuration requests: device type 0x8D10.
inline constexpr std::uint32_t IOCTL_PCI_CONFIG_READ = 0x8D103448;
inline constexpr std::uint32_t IOCTL_PCI_CONFIG_WRITE = 0x8D10344C;

// Inner codes, carried in the service-request envelope.
inline constexpr std::uint32_t IOCTL_DG_CREATE = 0x42430;
inline constexpr std::uint32_t IOCTL_DG_DESTROY = 0x42434;
inline constexpr std::uint32_t IOCTL_VD_CREATE = 0x42438;
inline constexpr std::uint32_t IOCTL_VD_DESTROY = 0x4243C;
inline constexpr std::uint32_t IOCTL_VD_RESUME = 0x42444;
inline constexpr std::uint32_t IOCTL_DG_RESET = 0x42454;

// The standard storage request IOCTL_MINIPORT_PROCESS_SERVICE_IRP that carries the
// envelope (device type 4, function 0x40E, buffered, read and write access). Named
// apart from the Windows macro of that name.
inline constexpr std::uint32_t IOCTL_MINIPORT_PROCESS_SERVICE_IRP_CODE = 0x4D038;

inline constexpr std::size_t PREALLOC_ADDR_NR = 5480;
inline constexpr std::size_t DMA_POOL_NODE_MAX = 128;
inline constexpr std::uint32_t PCI_INTERNAL_IO_READ = 0;
inline constexpr std::uint32_t PCI_INTERNAL_IO_WRITE = 1;
inline constexpr std::uint32_t PCI_INTERNAL_IO_FLUSH = 2;

// IOCTL_GET_DMA_POOL reply. It also goes to the GPU program unchanged (its
// device variable of the pool), so it is kept out of the packed block: the
// layout is natural anyway and the GPU reads its u64 arrays aligned. Up to 128
// nodes; each is one contiguous kernel-pool range and one GPU-pool range, each
// with a page table inside the range's own mapping.
struct KAVRO_DMA_Pool {
  std::uint32_t node_nr;
  std::uint32_t kern_pt_page;  // kern_pages - kern_pt_page = page-table pages of a kernel node
  std::uint32_t gpu_pt_page;   // the same for a GPU-pool node
  std::uint32_t kern_pages;    // 4 KiB pages in each kernel-pool node
  std::uint32_t gpu_pages;     // 4 KiB pages in each GPU-pool node
  std::uint8_t reserved0[16];  // the driver's own; passed on unchanged
  std::uint8_t node_ids[DMA_POOL_NODE_MAX];  // slot of the i-th node, i < node_nr
  std::uint8_t reserved1[4];
  std::uint64_t kern_node_paddr[DMA_POOL_NODE_MAX];
  std::uint64_t gpu_node_paddr[DMA_POOL_NODE_MAX];
  std::uint64_t kern_pt_paddr[DMA_POOL_NODE_MAX];
  std::uint64_t gpu_pt_paddr[DMA_POOL_NODE_MAX];
};

#pragma pack(push, 1)

// IOCTL_MAP_ADDR / IOCTL_UNMAP_ADDR.
struct MapAddrRequest {
  std::uint64_t paddr;  // in
  std::uint64_t vaddr;  // out for map, in for unmap
  std::uint64_t length; // in
};

// IOCTL_PCI_NVME_QUERY, in and out.
struct PciNvmeQuery {
  std::uint64_t reg_paddr;      // register block; the doorbell page is 4,096 bytes further on
  std::uint64_t reserved0;
  std::uint64_t capacity;       // 512-byte sectors; 0 while the driver does not hold the controller
  std::int32_t instance;
  std::uint32_t io_queue_nr;
  std::uint16_t doorbell_stride;  // bytes
  std::uint16_t force_forward;    // nonzero: doorbell forwarding forced
  std::uint16_t queue_len_shift;  // log2 of the queue entries
  std::uint16_t max_xfer_pages;
  std::uint16_t lba_shift;
  std::uint16_t mps_min;
  std::uint8_t reserved1[32];
  char nqn[223];                  // in
  char model[40];
  char serial[20];
  std::uint8_t reserved2[9];
  std::uint32_t timeout_ms;
  std::uint32_t ipc_value;        // copied into the drive's IPC member entry
  std::uint8_t reserved3[8];
};

// IOCTL_PCI_NVME_RESET / IOCTL_BLK_RESET.
struct DriveResetRequest {
  std::uint32_t dg_id;
  std::uint32_t instance;
};

// IOCTL_BLK_CREATE, in and out.
struct BlkCreateRequest {
  std::uint32_t instance;    // out
  std::uint32_t queue_nr;    // in (always 65)
  char path[256];            // disk interface path, UTF-8; emptied before sending
  char16_t pdo_name[256];    // UTF-16, filled by the wrapper
};

// IOCTL_DBLFW_SETUP.
struct DblfwSetupRequest {
  std::uint32_t instance;
  std::uint32_t io_queue_nr;
  std::uint32_t dg_id;  // 0 to 3
};

// IOCTL_PCI_INTERNAL_IO header; the data of a write follows it.
struct PciInternalIoRequest {
  std::uint32_t pd_id;
  std::uint32_t instance;
  std::uint32_t kind;  // PCI_INTERNAL_IO_READ / _WRITE / _FLUSH
  std::uint32_t reserved;
  std::uint64_t buffer;
  std::uint64_t offset;
  std::uint64_t length;
};

// IOCTL_SET_PD_DG_ID.
struct SetPdDgIdRequest {
  char guid[224];
  std::int32_t dg_id;
};

// IOCTL_PCI_CONFIG_READ / IOCTL_PCI_CONFIG_WRITE.
struct PciConfigRequest {
  std::uint64_t address;  // packed PCI address
  std::uint32_t offset;
  std::uint32_t value;
  std::uint32_t width;    // 1, 2 or 4
  std::uint32_t reserved;
};

// The service-request envelope: this header, the payload, then 8 zero bytes.
struct ServiceIrpHeader {
  std::uint32_t code;
  std::uint32_t payload_length;
};

struct DgCreatePayload {
  std::uint64_t blocks;  // 4,096-byte blocks
  std::uint32_t dg_id;
  std::uint32_t reserved;
};

struct VdCreatePayload {
  std::uint64_t first_block;
  std::uint64_t blocks;
  std::uint32_t dg_id;
  std::uint32_t vd_id;
  std::uint32_t dg_ready;       // group DGS_OPTIMAL, DGS_INIT or DGS_RESYNC
  std::uint32_t limit;          // L
  std::uint32_t parity_data;    // RAID5/6: data members - 1
  char driver_text[32];         // out
  char nqn[223];
  char model[40];               // space padded
  char serial[20];              // space padded
  char firmware[8];             // space padded
  std::uint8_t nguid[16];
  std::uint8_t eui64[8];
  std::uint8_t limit_shift;     // E
  std::uint8_t redundant;       // mode is not RAID0
  std::uint8_t reserved0;
  std::uint8_t no_forced_forward;
  std::uint8_t reserved1[5];
};

// IOCTL_GET_PREALLOC_MEM reply.
struct PreallocMemInfo {
  std::uint64_t paddr[PREALLOC_ADDR_NR];
};

#pragma pack(pop)

static_assert(sizeof(MapAddrRequest) == 24);
static_assert(offsetof(MapAddrRequest, vaddr) == 8 && offsetof(MapAddrRequest, length) == 16);
static_assert(sizeof(PciNvmeQuery) == 384);
static_assert(offsetof(PciNvmeQuery, capacity) == 16 && offsetof(PciNvmeQuery, instance) == 24);
static_assert(offsetof(PciNvmeQuery, io_queue_nr) == 28 && offsetof(PciNvmeQuery, doorbell_stride) == 32);
static_assert(offsetof(PciNvmeQuery, force_forward) == 34 && offsetof(PciNvmeQuery, queue_len_shift) == 36);
static_assert(offsetof(PciNvmeQuery, max_xfer_pages) == 38 && offsetof(PciNvmeQuery, lba_shift) == 40);
static_assert(offsetof(PciNvmeQuery, mps_min) == 42 && offsetof(PciNvmeQuery, nqn) == 76);
static_assert(offsetof(PciNvmeQuery, model) == 299 && offsetof(PciNvmeQuery, serial) == 339);
static_assert(offsetof(PciNvmeQuery, timeout_ms) == 368 && offsetof(PciNvmeQuery, ipc_value) == 372);
static_assert(sizeof(DriveResetRequest) == 8 && offsetof(DriveResetRequest, instance) == 4);
static_assert(sizeof(BlkCreateRequest) == 776);
static_assert(offsetof(BlkCreateRequest, queue_nr) == 4 && offsetof(BlkCreateRequest, path) == 8);
static_assert(offsetof(BlkCreateRequest, pdo_name) == 264);
static_assert(sizeof(DblfwSetupRequest) == 12 && offsetof(DblfwSetupRequest, dg_id) == 8);
static_assert(sizeof(PciInternalIoRequest) == 40);
static_assert(offsetof(PciInternalIoRequest, kind) == 8 && offsetof(PciInternalIoRequest, buffer) == 16);
static_assert(offsetof(PciInternalIoRequest, offset) == 24 && offsetof(PciInternalIoRequest, length) == 32);
static_assert(sizeof(SetPdDgIdRequest) == 228 && offsetof(SetPdDgIdRequest, dg_id) == 224);
static_assert(sizeof(PciConfigRequest) == 24);
static_assert(offsetof(PciConfigRequest, offset) == 8 && offsetof(PciConfigRequest, value) == 12);
static_assert(offsetof(PciConfigRequest, width) == 16 && offsetof(PciConfigRequest, reserved) == 20);
static_assert(sizeof(ServiceIrpHeader) == 8);
static_assert(sizeof(DgCreatePayload) == 16 && offsetof(DgCreatePayload, dg_id) == 8);
static_assert(sizeof(VdCreatePayload) == 392);
static_assert(offsetof(VdCreatePayload, dg_id) == 16 && offsetof(VdCreatePayload, vd_id) == 20);
static_assert(offsetof(VdCreatePayload, dg_ready) == 24 && offsetof(VdCreatePayload, limit) == 28);
static_assert(offsetof(VdCreatePayload, parity_data) == 32 && offsetof(VdCreatePayload, driver_text) == 36);
static_assert(offsetof(VdCreatePayload, nqn) == 68 && offsetof(VdCreatePayload, model) == 291);
static_assert(offsetof(VdCreatePayload, serial) == 331 && offsetof(VdCreatePayload, firmware) == 351);
static_assert(offsetof(VdCreatePayload, nguid) == 359 && offsetof(VdCreatePayload, eui64) == 375);
static_assert(offsetof(VdCreatePayload, limit_shift) == 383 && offsetof(VdCreatePayload, redundant) == 384);
static_assert(offsetof(VdCreatePayload, no_forced_forward) == 386);
static_assert(sizeof(KAVRO_DMA_Pool) == 4264 && alignof(KAVRO_DMA_Pool) == 8);
static_assert(offsetof(KAVRO_DMA_Pool, kern_pt_page) == 4 && offsetof(KAVRO_DMA_Pool, gpu_pt_page) == 8);
static_assert(offsetof(KAVRO_DMA_Pool, kern_pages) == 12 && offsetof(KAVRO_DMA_Pool, gpu_pages) == 16);
static_assert(offsetof(KAVRO_DMA_Pool, reserved0) == 20 && offsetof(KAVRO_DMA_Pool, reserved1) == 164);
static_assert(offsetof(KAVRO_DMA_Pool, node_ids) == 36 && offsetof(KAVRO_DMA_Pool, kern_node_paddr) == 168);
static_assert(offsetof(KAVRO_DMA_Pool, gpu_node_paddr) == 1192 && offsetof(KAVRO_DMA_Pool, kern_pt_paddr) == 2216);
static_assert(offsetof(KAVRO_DMA_Pool, gpu_pt_paddr) == 3240);
static_assert(sizeof(PreallocMemInfo) == 43840);

// The size of a service-request envelope with `payload` bytes of payload.
constexpr std::size_t service_irp_size(std::size_t payload) { return sizeof(ServiceIrpHeader) + payload + 8; }

// The virtual-drive key: drive-group id << 16 | virtual-drive id.
constexpr std::uint32_t vd_key(std::uint32_t dg_id, std::uint32_t vd_id) { return (dg_id << 16) | (vd_id & 0xFFFF); }

}  // namespace kavro::driver
