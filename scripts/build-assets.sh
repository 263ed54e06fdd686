#!/usr/bin/env bash
# Installs the web pages' third-party files (web-assets/package.json, pinned by its lock file) with npm ci,
# compiles the voskarn theme from Bootstrap's Sass sources, and copies the 27 theme stylesheets, Bootstrap's
# script bundle and htmx into static/. Nothing of it is committed. Runs again only when the lock file or the
# theme source changed. The themes' web-font imports are cut out: a self-hosted site asks no third party for
# anything, and the pages fall back to the system fonts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
assets=$root/web-assets
static=$root/static
stamp=$static/.assets-stamp
version=5.3.8
themes=(cerulean cosmo cyborg darkly flatly journal litera lumen lux materia minty morph pulse quartz sandstone
        simplex sketchy slate solar spacelab superhero united vapor yeti zephyr)

want=$(cat "$assets/package-lock.json" "$assets/scss/voskarn.scss" "$0" | sha256sum | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$static/bootstrap-voskarn-$version.min.css" ]; then
  exit 0
fi

bash "$root/scripts/npm-ci.sh" "$assets"
modules=$assets/node_modules
mkdir -p "$static"
cp "$modules/bootstrap/dist/css/bootstrap.min.css" "$static/bootstrap-$version.min.css"
for t in "${themes[@]}"; do
  sed -E 's#@import url\([^)]*//[^)]*\);?##g' "$modules/bootswatch/dist/$t/bootstrap.min.css" \
    > "$static/bootstrap-$t-$version.min.css"
  if grep -q '@import' "$static/bootstrap-$t-$version.min.css"; then
    echo "build-assets: $t still imports a stylesheet" >&2
    exit 1
  fi
done
cp "$modules/bootstrap/dist/js/bootstrap.bundle.min.js" "$static/bootstrap.bundle.min.js"
cp "$modules/htmx.org/dist/htmx.min.js" "$static/htmx.min.js"
"$modules/.bin/sass" --no-source-map --style=compressed --quiet-deps --silence-deprecation=import \
  --silence-deprecation=global-builtin --silence-deprecation=color-functions \
  "$assets/scss/voskarn.scss" "$static/bootstrap-voskarn-$version.min.css"
echo "$want" > "$stamp"
