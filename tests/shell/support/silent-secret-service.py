# Owns the Secret Service's bus name and never answers a call, as a keyring daemon does when it
# hangs after activation. Without a main loop, dbus-python leaves every message unread.
import sys
import time

import dbus

bus = dbus.SessionBus()
bus.request_name("org.freedesktop.secrets")
print("ready", flush=True)
while True:
    time.sleep(3600)
