#!/usr/bin/env bash
# Installs the packages of the JavaScript suites (tests/node: the MCP client library; tests/browser:
# Playwright and axe; tests/openapi: the Redocly CLI, ajv, the response validator, and the typed client
# generator, fetch client and TypeScript compiler) exactly as their package-lock.json files pin them,
# through the one npm ci step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/npm-ci.sh" "$root/tests/node" "$root/tests/browser" "$root/tests/openapi"
