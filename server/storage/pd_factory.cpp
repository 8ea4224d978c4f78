/*
 * Maps a drive configuration to an object of the matching drive class. PCIe NVMe and fake drives
 * are handed back without init_drive being called here, while fabric, SCSI and generic block
 * drives leave the switch through disk and get it run on them first.
 */
#include "kavro/storage/disk_drives.h"
#include "kavro/storage/nvme_pci_drive.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

std::unique_ptr<KavroPhysicalDrive> KavroPhysicalDrive::create_drive(const PdContext& ctx,
                                                                     const kvapi::PhysicalDriveConfig& conf) {
  std::unique_ptr<DiskDrive> disk;
  switch (conf.pd_type()) {
    case kvapi::PDT_NVME_PCI:
      return std::make_unique<NVMePCIDrive>(ctx, conf);
    case kvapi::PDT_FAKE:
      return std::make_unique<FakeDrive>(ctx, conf);
    case kvapi::PDT_NVME_FABRIC:
      disk = std::make_unique<NVMeFabricDrive>(ctx, conf);
      break;
    case kvapi::PDT_SCSI:
      disk = std::make_unique<SCSIDrive>(ctx, conf);
      break;
    case kvapi::PDT_GENERIC_BLK:
      disk = std::make_unique<BlockDeviceDrive>(ctx, conf);
      break;
    default:
      // A type without a case gives a null pointer, so the caller has to test the result.
      return nullptr;
  }
  if (disk->init_drive(PD_MODE_DERIVE) == 0) {
    if (disk->pd_type() == kvapi::PDT_GENERIC_BLK) {
      slog()->info("PD{} created: guid {} state {} nrq {} qlen {} sects {}", disk->pd_id(), disk->guid(),
                   pd_state_str(disk->state()), disk->nrq(), disk->qlen(), disk->nr_sects());
    } else {
      slog()->info("PD{} created: guid {} state {} nrq {} qlen {}", disk->pd_id(), disk->guid(),
                   pd_state_str(disk->state()), disk->nrq(), disk->qlen());
    }
  }
  // A non-zero init_drive result only suppresses the log line; a non-null return is therefore no
  // proof of initialisation.
  return disk;
}

}  // namespace kavro::storage
