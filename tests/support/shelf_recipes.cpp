#include "shelf_recipes.hpp"

#include <stdexcept>

namespace kuvo::test {

namespace fs = std::filesystem;

std::string shelf_recipe_text(const std::string& id, std::uint16_t port, const std::string& name,
                              const std::string& category) {
  // The id serves as the service key, and it also makes the container name, the volume name and
  // the x-kuvo id.
  return "services:\n"
         "  " + id + ":\n"
         "    image: docker.io/traefik/whoami:v1.10\n"
         "    container_name: vorlet-" + id + "\n"
         "    ports:\n"
         "      - \"127.0.0.1:${VORLET_PORT}:80\"\n"
         "    volumes:\n"
         "      - data:/data\n"
         "volumes:\n"
         "  data:\n"
         "    name: vorlet-" + id + "-data\n"
         "x-kuvo:\n"
         "  format: 1\n"
         "  id: " + id + "\n"
         "  name: " + name + "\n"
         "  category: " + category + "\n"
         "  summary: Says who it is.\n"
         "  port: " + std::to_string(port) + "\n"
         "  ready: /\n";
}

// site_ is built from folder_, which works because folder_ is declared first and so is constructed
// first.
MakerSiteCurl::MakerSiteCurl() : site_(folder_ / "site") {
  fs::create_directories(site_);
  fs::create_directories(folder_ / "bin");
  // The address is curl's last argument (after "--").
  write_script(folder_ / "bin" / "curl",
               "#!/bin/sh\n"
               "for address; do :; done\n"
               "case \"$address\" in\n"
               "  https://kuvo.veltmar.ai/*)\n"
               "    file='" + site_.string() + "'/\"${address#https://kuvo.veltmar.ai/}\"\n"
               "    if [ -f \"$file\" ]; then cat \"$file\"; exit 0; fi\n"
               "    echo 'curl: (22) The requested URL returned error: 404' >&2\n"
               "    exit 22 ;;\n"
               "esac\n"
               "exec /usr/bin/curl \"$@\"\n");
  // The optional lets the PATH prepend be made here in the body, after the script it points to has
  // been written.
  path_.emplace(folder_ / "bin");
}

void MakerSiteCurl::serve(const std::string& path, const std::string& text) {
  // A path without a leading slash throws invalid_argument. Otherwise the slash is dropped, so
  // /a/b.yaml lands at site/a/b.yaml.
  if (!path.starts_with("/")) throw std::invalid_argument("a site path starts with /: " + path);
  write_file(site_ / path.substr(1), text);
}

}  // namespace kuvo::test
