// The engine registry: which factory serves each EngineKind. Built once at
// start-up and never changed, so lookups need no lock.
#pragma once

#include <array>
#include <memory>
#include <span>

#include "core/engine_kind.hpp"
#include "core/error.hpp"

namespace cv {
class EngineFactory;
}

namespace cv::app {

class EngineRegistry {
 public:
  // Index i holds the factory of kind i; null where no engine is built in.
  using Factories = std::array<std::shared_ptr<EngineFactory>, kEngineKindCount>;

  explicit EngineRegistry(Factories factories) : factories_(std::move(factories)) {}

  // The factory serving `kind`, or unsupported "{} is not available in this
  // build yet." with the engine's display name.
  Result<std::shared_ptr<EngineFactory>> find(EngineKind kind) const;
  bool available(EngineKind kind) const;

 private:
  Factories factories_;
};

// One line of the registry table: a kind and how to make its factory (a
// family factory is given the kind it serves); no maker where the engine is
// not built in.
struct EngineRegistryLine {
  EngineKind kind;
  std::shared_ptr<EngineFactory> (*make)(EngineKind kind);
};

// The table, one line per kind, every kind once.
std::span<const EngineRegistryLine> engine_registry_lines();

// A registry with a new factory for every line of the table.
EngineRegistry build_engine_registry();

// EngineRegistry::find, under the name the commands use.
inline Result<std::shared_ptr<EngineFactory>> find_engine_factory(const EngineRegistry& registry,
                                                                  EngineKind kind) {
  return registry.find(kind);
}

}  // namespace cv::app
