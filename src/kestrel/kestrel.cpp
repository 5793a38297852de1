// kestrel: the code-analysis engine. Loads programs (PE, ELF, raw code) into a workspace
// and recovers functions, basic blocks, instructions and cross references.
namespace kestrel {
const char* engine_name() { return "kestrel"; }
}  // namespace kestrel
