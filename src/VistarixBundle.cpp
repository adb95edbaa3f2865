// The engine's shared library is made of the engine folders' static libraries,
// linked whole; this file only gives the library target a source of its own.
namespace Vistarix {
extern const char kBundleName[];
const char kBundleName[] = "vistarix.framework";
}  // namespace Vistarix
