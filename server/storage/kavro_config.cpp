#include "kavro/storage/kavro_config.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kavro/base/async_task_group.h"
#include "kavro/base/process_state.h"
#include "kavro/os/file_util.h"
#include "kavro/os/install_paths.h"
#include "kavro/storage/config_limits.h"
#include "kavro/storage/identifiers.h"
#include "kavro/storage/meta_header.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

namespace {
constexpr int READ_MISSING_FILE = -2;

std::shared_ptr<KavroConfig>& singleton() {
  static std::shared_ptr<KavroConfig> conf;
  return conf;
}
ConfigEnv*& default_env() {
  static ConfigEnv* env = nullptr;
  return env;
}

// A record the methods could never have made (too many VDs, a group without
// members, ids out of range) is refused before anything is started from it
// or written back over the file.
bool keeps_limits(const kvapi::KavroConfig& rec, const std::string& path) {
  const std::string why = config_limit_violation(rec);
  if (why.empty()) return true;
  slog()->error("Invalid Kavro config file {}: {}", path, why);
  return false;
}

}  // namespace

ConfigEnv ConfigEnv::defaults() {
  ConfigEnv env;
  env.path = os::get_kavro_conf_path();
  env.running_version = storage::running_version();
#ifdef _WIN32
  env.protector = std::make_shared<MachineDataProtector>();
#else
  env.protector = std::make_shared<HostKeyProtector>(default_sed_host_key_path());
#endif
  return env;
}

void KavroConfig::set_default_env(ConfigEnv env) {
  std::scoped_lock lock(singleton_mutex());
  delete default_env();
  default_env() = new ConfigEnv(std::move(env));
}

std::shared_ptr<KavroConfig> KavroConfig::instance() {
  std::scoped_lock lock(singleton_mutex());
  auto& conf = singleton();
  if (conf) return conf;
  ConfigEnv env = default_env() ? *default_env() : ConfigEnv::defaults();
  os::remove_stale_temp_files(env.path);
  conf = load(env);
  if (conf) add_process_cleanup([] {
      std::scoped_lock l(singleton_mutex());
      singleton().reset();
    });
  return conf;
}

std::shared_ptr<KavroConfig> KavroConfig::load(const ConfigEnv& env) {
  if (env.running_version < 0) return nullptr;
  const uint64_t running = static_cast<uint64_t>(env.running_version);
  std::string content;
  int rc = os::read_file(env.path, content, false);
  if (rc == READ_MISSING_FILE) {
    content.clear();
  } else if (rc < 0) {
    slog()->error("Failed to open config file {}: {}", env.path, std::strerror(errno));
    return nullptr;
  }
  auto conf = std::make_shared<KavroConfig>(env);
  kvapi::KavroConfig& rec = conf->rec_;
  if (content.empty()) {
    conf->loaded_blank_ = true;
    rec.set_config_ver(KAVRO_CONFIG_VERSION);
    rec.set_kavro_ver(running);
    rec.set_config_epoch(0);
    rec.set_uuid_low(random_uuid_half());
    rec.set_uuid_high(random_uuid_half());
    conf->save();
  } else {
    // A cleared record takes the file: nothing of an earlier state mixes in.
    if (!rec.ParseFromString(content)) {
      slog()->error("Invalid Kavro config file: {}", env.path);
      return nullptr;
    }
    const uint32_t ver = rec.config_ver();
    if (ver < KAVRO_CONFIG_VERSION) {
      slog()->info("Detected config of previous version; upgrade config...");
      if (!conf->upgrade_config()) {
        slog()->error("Failed to upgrade config from version {} to {}", ver, KAVRO_CONFIG_VERSION);
        return nullptr;
      }
      if (!keeps_limits(rec, env.path)) return nullptr;
      rec.set_config_ver(KAVRO_CONFIG_VERSION);
      conf->save();
      slog()->info("KAVRO config upgrade done");
    } else if (ver > KAVRO_CONFIG_VERSION) {
      slog()->error("Detected config of newer version; abort...");
      return nullptr;
    } else {
      if (!keeps_limits(rec, env.path)) return nullptr;
      if (rec.uuid_low() == 0 && rec.uuid_high() == 0) {
        rec.set_uuid_low(random_uuid_half());
        rec.set_uuid_high(random_uuid_half());
      }
    }
    if (rec.kavro_ver() < running) {
      const uint64_t old = rec.kavro_ver();
      slog()->info("Detected old Kavro version {}; upgrade Kavro version to v{}...", version_string(old),
                   version_string(running));
      if (!conf->upgrade_running_version()) {
        slog()->error("Failed to upgrade running version from {} to {}", version_string(old),
                      kavro_version_text());
        return nullptr;
      }
      rec.set_kavro_ver(running);
      conf->save();
      slog()->info("KAVRO running version upgrade done");
    }
  }
  conf->protect_legacy_sed_keys();
  conf->saved_ = rec;
  slog()->info("Config UUID: {}", conf->uuid_string());
  return conf;
}

std::string KavroConfig::uuid_string() const { return storage::uuid_string(rec_.uuid_low(), rec_.uuid_high()); }

int KavroConfig::save(const PdMap* pds) {
  rec_.set_config_epoch(rec_.config_epoch() + 1);
  // The clear range-0 key lives in memory only; what goes to disk has none.
  kvapi::KavroConfig out = rec_;
  for (auto& [id, pd] : *out.mutable_pd_map_v3()) pd.clear_sed_key();
  for (auto& [guid, pd] : *out.mutable_pd_map()) pd.clear_sed_key();
  std::string bytes;
  if (!out.SerializeToString(&bytes)) {
    slog()->error("Failed to serialize config");
    return -5;
  }
  // Every change ends here: one that would not fit the drives' copy is
  // undone in memory before anything is written, so no file or drive ever
  // holds a configuration the next start cannot read back.
  const uint64_t region = META_REGIONS[META_REGION_CONFIG].size;
  if (bytes.size() > region) {
    slog()->error("Config of {} bytes does not fit the {}-byte metadata region of the drives; change refused",
                  bytes.size(), region);
    rec_ = saved_;
    return -ENOSPC;
  }
  // The file is the commit point: it is renamed into place only after every
  // member copy was written. A stop before the rename leaves the old file,
  // whose drives still carry a copy or one newer than it; a stop after finds
  // every member copy as current as the file. Had the file gone first, a drive
  // that joins a group without a copy yet (a new member, or one whose blocks
  // were just deallocated) would come back from such a stop as foreign.
  std::string staged;
  int rc = os::stage_file(env_.path, bytes, staged);
  if (rc < 0) {
    slog()->error("Failed to write config to file {}", env_.path);
    return rc;
  }
  if (pds) {
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const KavroMetaHeader header = make_meta_header(rec_.uuid_low(), rec_.uuid_high(), bytes, now);
    AsyncTaskGroup tasks;
    for (const auto& [guid, pd] : *pds) {
      if (!pd || !pd->metadata_save_eligible()) continue;
      KavroPhysicalDrive* drive = pd.get();
      tasks.add([drive, &header, &bytes] { return drive->write_config_copy(header, bytes); });
    }
    if (tasks.wait_all() != 0) slog()->error("Failed to write config to metadata");
  }
  rc = os::commit_file(staged, env_.path);
  if (rc < 0) {
    slog()->error("Failed to write config to file {}", env_.path);
    return rc;
  }
  saved_ = rec_;
  if (saved_listener_) saved_listener_(saved_);
  return 0;
}

}  // namespace kavro::storage
