/*
 * Builds a temporary folder holding a curl shell script that answers addresses under the maker's
 * site prefix from files in a site folder, and puts the script's folder first on PATH for the
 * object's lifetime.
 */
#include "maker_site.hpp"

#include <stdexcept>

namespace kuvo::test {

namespace fs = std::filesystem;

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
  path_.emplace(folder_ / "bin");
}

// The leading slash is dropped so the path joins site_ as a relative path; joining an absolute
// path would replace site_ entirely.
void MakerSiteCurl::serve(const std::string& path, const std::string& text) {
  if (!path.starts_with("/")) throw std::invalid_argument("a site path starts with /: " + path);
  write_file(site_ / path.substr(1), text);
}

}  // namespace kuvo::test
