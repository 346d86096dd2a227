#!/usr/bin/python3
"""An MPRIS player on the session bus for mirabeck's tests and benchmarks,
which can be made hostile: a huge title, late answers, or none at all.

  player.py NAME [--title TEXT | --title-bytes N] [--delay SECONDS] [--silent]
            [--announce SECONDS] [--log FILE] [--started SECONDS]

It owns org.mpris.MediaPlayer2.NAME and plays one endless track. --delay
answers each property read that much later (other calls meanwhile are still
served); --silent never answers them. --announce sends the whole Metadata in
a PropertiesChanged signal at that interval. --log gets one line per answered
read ("GetAll <interface>" or "Get <property>"), and for a silent player one
per read it keeps ("unanswered Get <property> from <the caller's pid>").
--started puts the track's
start at that CLOCK_MONOTONIC time (default: now), so a test knows the true
position at any moment.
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
        self.started = time.monotonic() if options.started is None else options.started
        self.pending = []  # the unanswered calls of a silent player, kept so they stay unanswered
        title = 'T' * options.title_bytes if options.title_bytes else options.title
        self.metadata = dbus.Dictionary({
            'mpris:trackid': dbus.ObjectPath('/org/example/track/1'),
            'xesam:title': dbus.String(title),
            'xesam:artist': dbus.Array([options.name], signature='s'),
            'mpris:length': dbus.Int64(600_000_000),
        }, signature='sv')
        if options.announce:
            GLib.timeout_add(int(options.announce * 1000), self.announce)

    def properties(self, interface):
        if interface == ROOT:
            return {'Identity': dbus.String(self.options.name), 'DesktopEntry': dbus.String(self.options.name)}
        if interface == PLAYER:
            position = int((time.monotonic() - self.started) * 1e6)
            return {'PlaybackStatus': dbus.String('Playing'), 'Rate': dbus.Double(1.0),
                    'Position': dbus.Int64(position), 'Metadata': self.metadata}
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

        if self.options.delay:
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
