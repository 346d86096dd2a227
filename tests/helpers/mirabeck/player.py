#!/usr/bin/python3
"""An MPRIS player on the session bus for mirabeck's tests and benchmarks,
which can be made hostile: a huge title, late answers, or none at all.

  player.py NAME [--title TEXT | --title-bytes N] [--delay SECONDS] [--silent]
            [--announce SECONDS] [--log FILE] [--started SECONDS] [--commands]
            [--hold-root]

It owns org.mpris.MediaPlayer2.NAME and plays one endless track. --delay
answers each property read that much later (other calls meanwhile are still
served); --silent never answers them. --announce sends the whole Metadata in
a PropertiesChanged signal at that interval. --log gets one line per answered
read ("GetAll <interface>" or "Get <property>"), and for a silent player one
per read it keeps ("unanswered Get <property> from <the caller's pid>").
--started puts the track's
start at that CLOCK_MONOTONIC time (default: now), so a test knows the true
position at any moment.

--commands reads commands from standard input, one a line, each announced
as players do, with one signal, and logs "applied POSITION SINCE" (where the
track then was, and the CLOCK_MONOTONIC time it was there):
  pause | play    PlaybackStatus changes (PropertiesChanged)
  rate R          the Rate changes (PropertiesChanged)
  seek SECONDS    the position jumps there (Seeked)
  track TITLE     a new track from position 0 (PropertiesChanged, Metadata)
  release         answers the reads --hold-root kept, and every later one

--hold-root keeps each GetAll of the root interface (Identity, DesktopEntry)
unanswered until the command `release`.
"""
import argparse
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PROPERTIES = 'org.freedesktop.DBus.Properties'
ROOT = 'org.mpris.MediaPlayer2'
PLAYER = 'org.mpris.MediaPlayer2.Player'
PATH = '/org/mpris/MediaPlayer2'


class Player(dbus.service.Object):
    def __init__(self, bus, options):
        super().__init__(bus, PATH)
        self.bus = bus
        self.options = options
        # The position is `position` at CLOCK_MONOTONIC `since`, moving at
        # `rate` while playing.
        self.since = time.monotonic() if options.started is None else options.started
        self.position = 0.0
        self.rate = 1.0
        self.status = 'Playing'
        self.pending = []  # the unanswered calls of a silent player, kept so they stay unanswered
        self.held = []  # with --hold-root, the root reads to answer at `release`
        self.track = 1
        self.metadata = self.track_metadata('T' * options.title_bytes if options.title_bytes else options.title)
        if options.announce:
            GLib.timeout_add(int(options.announce * 1000), self.announce)
        if options.commands:
            GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, self.command)

    def track_metadata(self, title):
        return dbus.Dictionary({
            'mpris:trackid': dbus.ObjectPath('/org/example/track/%d' % self.track),
            'xesam:title': dbus.String(title),
            'xesam:artist': dbus.Array([self.options.name], signature='s'),
            'mpris:length': dbus.Int64(600_000_000),
        }, signature='sv')

    def now(self):
        moving = self.rate if self.status == 'Playing' else 0.0
        return self.position + moving * (time.monotonic() - self.since)

    def restart(self, position):
        self.position, self.since = position, time.monotonic()

    def command(self, source, condition):
        line = sys.stdin.readline()
        if not line:
            return False  # the test let go of us
        word, _, argument = line.strip().partition(' ')
        if word == 'release':
            self.options.hold_root = False
            for send in self.held:
                send()
            self.held = []
            return True
        if word in ('pause', 'play'):
            self.restart(self.now())
            self.status = 'Paused' if word == 'pause' else 'Playing'
            self.changed({'PlaybackStatus': dbus.String(self.status)})
        elif word == 'rate':
            self.restart(self.now())
            self.rate = float(argument)
            self.changed({'Rate': dbus.Double(self.rate)})
        elif word == 'seek':
            self.restart(float(argument))
            self.Seeked(dbus.Int64(int(self.position * 1e6)))
        elif word == 'track':
            self.track += 1
            self.metadata = self.track_metadata(argument)
            self.restart(0.0)
            self.changed({'Metadata': self.metadata})
        # Where the command left the track, by this process's clock, so a
        # test's model starts from the moment the player acted, however late.
        self.log('applied %r %r' % (self.position, self.since))
        return True

    def changed(self, values):
        self.PropertiesChanged(PLAYER, dbus.Dictionary(values, signature='sv'), dbus.Array([], signature='s'))

    def properties(self, interface):
        if interface == ROOT:
            return {'Identity': dbus.String(self.options.name), 'DesktopEntry': dbus.String(self.options.name)}
        if interface == PLAYER:
            return {'PlaybackStatus': dbus.String(self.status), 'Rate': dbus.Double(self.rate),
                    'Position': dbus.Int64(int(self.now() * 1e6)), 'Metadata': self.metadata}
        return None

    def answer(self, what, value, reply, error, sender):
        if self.options.silent:
            self.pending.append((reply, error))
            daemon = dbus.Interface(self.bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus'),
                                    'org.freedesktop.DBus')
            self.log('unanswered %s from %d' % (what, daemon.GetConnectionUnixProcessID(sender)))
            return

        def send():
            if value is None:
                error(dbus.exceptions.DBusException('no such interface or property',
                                                    name='org.freedesktop.DBus.Error.InvalidArgs'))
            else:
                reply(value)
                self.log(what)
            return False

        if self.options.hold_root and what.endswith(' ' + ROOT):
            self.held.append(send)
        elif self.options.delay:
            GLib.timeout_add(int(self.options.delay * 1000), send)
        else:
            send()

    def log(self, line):
        if self.options.log:
            with open(self.options.log, 'a', encoding='utf-8') as log:
                log.write(line + '\n')

    @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}',
                         async_callbacks=('reply', 'error'), sender_keyword='sender')
    def GetAll(self, interface, reply, error, sender=None):
        values = self.properties(interface)
        self.answer('GetAll ' + interface, None if values is None else dbus.Dictionary(values, signature='sv'),
                    reply, error, sender)

    @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v', async_callbacks=('reply', 'error'),
                         sender_keyword='sender')
    def Get(self, interface, name, reply, error, sender=None):
        values = self.properties(interface) or {}
        self.answer('Get ' + name, values.get(name), reply, error, sender)

    @dbus.service.signal(PROPERTIES, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.signal(PLAYER, signature='x')
    def Seeked(self, position):
        pass

    def announce(self):
        self.PropertiesChanged(PLAYER, dbus.Dictionary({'Metadata': self.metadata}, signature='sv'),
                               dbus.Array([], signature='s'))
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('name')
    parser.add_argument('--title', default='Test Song')
    parser.add_argument('--title-bytes', type=int, default=0)
    parser.add_argument('--delay', type=float, default=0)
    parser.add_argument('--silent', action='store_true')
    parser.add_argument('--announce', type=float, default=0)
    parser.add_argument('--log')
    parser.add_argument('--started', type=float)
    parser.add_argument('--commands', action='store_true')
    parser.add_argument('--hold-root', action='store_true')
    options = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    player = Player(bus, options)
    name = dbus.service.BusName(ROOT + '.' + options.name, bus, do_not_queue=True)
    print('ready', flush=True)
    GLib.MainLoop().run()
    del player, name
    return 0


if __name__ == '__main__':
    sys.exit(main())
