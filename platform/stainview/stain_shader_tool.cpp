// Writes the stain shader texts, every header and form, for outside checks.
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/stainview/gl_renderer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  using quorvel::stainview::GlStainRenderer;
  using quorvel::stainview::StainForm;
  // The two loops give four combinations, and each writes a .vert and a .frag, so one run leaves
  // eight files, for instance es_quads.vert and core_full.frag. The directory must already exist,
  // since opening a stream creates none.
  for (bool es : {true, false}) {
    for (StainForm form : {StainForm::quads, StainForm::full}) {
      const std::string base = std::string(argv[1]) + "/" + (es ? "es" : "core") + (form == StainForm::quads ? "_quads" : "_full");
      std::ofstream(base + ".vert") << GlStainRenderer::vertex_text(es, form);
      std::ofstream(base + ".frag") << GlStainRenderer::fragment_text(es, form);
    }
  }
  return 0;
}
