#include "embed/library_driver.h"

#include "base/strfmt.h"

namespace tavik::embed {

LibraryDriver::~LibraryDriver() { (void)Stop(); }

base::Status LibraryDriver::Start() {
  std::string text;
  try {
    text = cfg_.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::fail(base::sprintf("marshal config: %s", e.what()));
  }
  // The engine's registries of inbound and outbound kinds are linked in
  // whole; create() parses the document against them ("parse config: ...").
  auto created = engine::Instance::create(std::string_view(text), options_);
  if (!created) return base::fail(created.error());
  if (auto s = (*created)->start(); !s) return base::fail(s.error().wrap("start engine"));
  std::lock_guard lock(mu_);
  if (instance_) (void)instance_->close();
  instance_ = std::move(*created);
  return base::ok();
}

base::Status LibraryDriver::Stop() {
  std::unique_ptr<engine::Instance> instance;
  {
    std::lock_guard lock(mu_);
    instance = std::move(instance_);
  }
  if (!instance) return base::ok();
  return instance->close();
}

std::string LibraryDriver::SelectedTag() {
  std::lock_guard lock(mu_);
  if (!instance_) return "";
  if (auto current = instance_->group_current("auto")) return *current;
  return instance_->default_outbound();
}

engine::Instance* LibraryDriver::instance() {
  std::lock_guard lock(mu_);
  return instance_.get();
}

}  // namespace tavik::embed
