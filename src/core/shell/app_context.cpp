/*
 * Fills in the name, version, identifier and one main window; the rest keeps its defaults.
 */
#include "core/shell/app_context.hpp"

namespace kestro {

AppContext build_app_context() {
  AppContext ctx;
  ctx.product_name = "Kestro Launcher";
  ctx.version = KESTRO_APP_VERSION;
  ctx.identifier = "com.kestro.launcher";
  ctx.windows.push_back({kMainWindowLabel});
  return ctx;
}

}  // namespace kestro
