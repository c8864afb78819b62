"""Giving up root once what needs it is done.

A proxy started as root (to bind port 443, to read a key only root may
read) switches to an unprivileged user and group before it serves: the
supplementary groups are cleared, then the group and the user are set (in
that order: without root the group could no longer be changed). glibc
applies each change to every thread of the process. A switch that does not
take, or that could be undone, is a ConfigError: the process must not serve
with more rights than it was told to keep.
"""

from __future__ import annotations

import grp
import logging
import os
import pwd

from pellix.edge.config import ConfigError

log = logging.getLogger("pellix.edge")


def warn_if_root(user: str | None) -> None:
    """Once serving: a proxy that serves as root without --user is told so."""
    if user is None and os.geteuid() == 0:
        log.warning("serving as root: give --user so that the processes that serve give root up")


def resolve(user: str | None, group: str | None) -> tuple[int, int] | None:
    """The uid and gid to switch to, or None for no switch. The group is the
    user's own one unless given; a name or a number each. Raises ConfigError
    for a user or group this system does not know."""
    if user is None and group is None:
        return None
    uid, gid = os.geteuid(), os.getegid()
    if user is not None:
        try:
            entry = pwd.getpwuid(int(user)) if user.isdigit() else pwd.getpwnam(user)
        except KeyError:
            raise ConfigError(f"user {user}: no such user") from None
        uid, gid = entry.pw_uid, entry.pw_gid
    if group is not None:
        try:
            gid = (grp.getgrgid(int(group)) if group.isdigit() else grp.getgrnam(group)).gr_gid
        except KeyError:
            raise ConfigError(f"group {group}: no such group") from None
    return uid, gid


def drop(user: str | None, group: str | None) -> None:
    """Switches this process to `user` and `group` for good (see resolve());
    nothing when neither is given. Raises ConfigError when it cannot."""
    target = resolve(user, group)
    if target is None:
        return
    uid, gid = target
    if os.geteuid() != 0:
        if (os.geteuid(), os.getegid()) == (uid, gid):
            return  # already there: started as that user
        raise ConfigError(f"switching to user {user or uid} and group {group or gid} needs root")
    try:
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    except OSError as exc:
        raise ConfigError(
            f"cannot switch to user {user or uid} and group {group or gid}: {exc.strerror or exc}"
        ) from None
    ids = (os.getuid(), os.geteuid(), os.getgid(), os.getegid())
    if ids != (uid, uid, gid, gid) or os.getgroups() not in ([], [gid]):
        raise ConfigError(f"switching to user {user or uid}: the process kept other ids {ids}")
    if uid != 0:
        try:
            os.setuid(0)
        except PermissionError:
            return
        raise ConfigError(f"switching to user {user or uid}: root could be taken back")
