#!/bin/sh
# /usr/bin/vorlune: starts Vorlune in a working folder of the user's own,
# $XDG_DATA_HOME/vorlune (default ~/.local/share/vorlune), which holds a link
# to the distribution archive, the imported distribution (wsl/), the daemon's
# log and the stand-in's list of distributions (state/). Removing that folder
# starts afresh. The `wsl` stand-in comes first on PATH for the program only.
set -eu
lib=/usr/lib/vorlune
case "${XDG_DATA_HOME:-}" in
    /*) data=$XDG_DATA_HOME ;;
    *) data=${HOME:?HOME is not set}/.local/share ;;
esac
work=$data/vorlune
mkdir -p "$work"
ln -sfn /usr/share/vorlune/vorlune.tar.gz "$work/vorlune.tar.gz"
# The registration points into the working folder, so it lives there too.
XDG_STATE_HOME=$work/state
PATH=$lib/bin:$PATH
export XDG_STATE_HOME PATH
cd "$work"
exec "$lib/vorlune" "$@"
