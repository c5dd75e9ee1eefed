#!/usr/bin/env bash
echo "make demo: the capture tool is not built yet" >&2
exit 1
