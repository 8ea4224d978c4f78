// The health service of the gRPC server answers for each service it serves by
// that service's name, not only for the whole server (""). The names are the
// ones the built server itself lists, read through a builder plugin, so a
// service added later is covered without a list kept here.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace grpc {
class Server;
class ServerBuilder;
}  // namespace grpc

namespace kavro::server {

class ServedServices {
 public:
  // Before BuildAndStart: the built server hands its list of names over.
  void watch(grpc::ServerBuilder& builder);
  // After BuildAndStart: every listed name SERVING on the health service.
  void mark_serving(grpc::Server& server) const;
  const std::vector<std::string>& names() const { return *names_; }

 private:
  std::shared_ptr<std::vector<std::string>> names_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace kavro::server
