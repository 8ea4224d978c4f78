/*
 * Collects the names of the services a gRPC server registers and then reports them as healthy.
 * watch() gives the builder an option, the option adds a plugin, and the plugin copies the names
 * into a vector that all three share through a shared_ptr. So watch() must come before
 * BuildAndStart() and mark_serving() after it.
 */
#include "kavro/server/served_services.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

namespace kavro::server {

namespace {

// Finish runs once the server has started, when the list holds every service
// registered, the default health service among them.
class ServiceListPlugin : public grpc::ServerBuilderPlugin {
 public:
  explicit ServiceListPlugin(std::shared_ptr<std::vector<std::string>> names) : names_(std::move(names)) {}
  std::string name() override { return "kavro_served_services"; }
  void InitServer(grpc::ServerInitializer*) override {}
  void Finish(grpc::ServerInitializer* si) override {
    // Assigns into the shared vector instead of replacing the pointer, so ServedServices sees the
    // names too.
    if (const std::vector<std::string>* list = si->GetServiceList()) *names_ = *list;
  }
  void ChangeArguments(const std::string&, void*) override {}

 private:
  std::shared_ptr<std::vector<std::string>> names_;
};

class ServiceListOption : public grpc::ServerBuilderOption {
 public:
  explicit ServiceListOption(std::shared_ptr<std::vector<std::string>> names) : names_(std::move(names)) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ServiceListPlugin>(names_));
  }

 private:
  std::shared_ptr<std::vector<std::string>> names_;
};

}  // namespace

void ServedServices::watch(grpc::ServerBuilder& builder) {
  builder.SetOption(std::make_unique<ServiceListOption>(names_));
}

void ServedServices::mark_serving(grpc::Server& server) const {
  grpc::HealthCheckServiceInterface* health = server.GetHealthCheckService();
  // The server has no health service unless one was enabled, and then there is nothing to mark.
  if (!health) return;
  for (const std::string& name : *names_) health->SetServingStatus(name, true);
}

}  // namespace kavro::server
