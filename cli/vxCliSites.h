#pragma once
// The named sites of vxpublish: an INI file, $XDG_CONFIG_HOME/vxpublish/sites.conf.
//   [defaults]            options every run takes
//   parallel = 8
//   [www]                 vxpublish --site www LOCAL_FOLDER
//   url = ftp://example.org/www/
//   user = deploy
//   password-file = ~/.www-pass
//   skip-unchanged = yes
#include "cli/vxCliOptions.h"

#include <string>
#include <utility>
#include <vector>

// $XDG_CONFIG_HOME/vxpublish/sites.conf, else ~/.config/vxpublish/sites.conf ("" without a home).
std::string DefaultSitesPath();

// Reads the file; a missing file is an empty one. Throws std::invalid_argument naming the file and
// line for text that is no setting, a setting outside a section, or a section named twice.
TvxCliConfig LoadCliConfig(const std::string& path);

// One line per site: its name and URL (without a password), for "vxpublish --site".
std::string SitesListing(const TvxCliConfig& config);

// The desktop secret store's key of a site's password, shared with the window's saved sites.
std::string SiteSecretKey(const std::string& site);

// Sets the settings of the site `name` in the sites file: each key given replaces that key's line in the
// section (or is added at its end), a key given with an empty value is removed; the section is added when
// missing. Comments, other keys and other sections stay as written. The file is replaced whole, so a
// reader never sees half of it. Throws std::runtime_error when it cannot be written.
void SaveSiteSection(const std::string& path, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& settings);
