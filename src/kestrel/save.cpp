#include "kestrel/workspace.h"
namespace kestrel {
void Workspace::save(const std::string&) const {}
std::unique_ptr<Workspace> Workspace::load_saved(const std::string&, std::span<const uint8_t>) { return nullptr; }
std::string Workspace::saved_path_for(const std::string& p) { return p + ".kws"; }
}
