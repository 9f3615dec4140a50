'''A BlueZ stand-in for tests of the native backend, as a python-dbusmock template.

Follows BlueZ's documented D-Bus API (org.bluez.Adapter1, Device1, GattService1,
GattCharacteristic1, the ObjectManager at "/"), with what a central needs:

- adapters made by AddAdapter; advertisers made by AddAdvertiser appear as Device1 objects
  while their adapter discovers, with typed advertising data (Name, UUIDs, RSSI, TxPower,
  ServiceData a{sv} and ManufacturerData a{qv} of byte arrays);
- Connect sets Connected, exports the advertiser's GATT services and characteristics and
  sets ServicesResolved; RefuseConnect makes Connect fail; DropLink ends a link as a
  lost link does (Connected false, GATT objects removed, acquired sockets hung up);
- characteristics with ReadValue, WriteValue (each write recorded with its type and
  announced by the Written signal), StartNotify/StopNotify with Value changes, and
  AcquireNotify handing out one end of a SOCK_SEQPACKET socket pair with the MTU;
- Notify(characteristic, bytes) plays a peripheral's notification through whichever way
  the client subscribed; NotifySwitched announces subscription changes.

Test drivers use the org.freedesktop.DBus.Mock methods below and listen to the
org.kelvana.MockBluez signals.
'''

import socket

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE
import dbusmock.mockobject as mockobject

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
DRIVER_IFACE = 'org.kelvana.MockBluez'

DEFAULT_MTU = 247

# object path -> python-side state the D-Bus properties do not hold
ADAPTERS = {}   # adapter path -> {'discovering': bool, 'advertisers': [device path], 'uuids': [filter UUID]}
DEVICES = {}    # device path -> {'adapter', 'advertisement', 'gatt', 'exported', 'refuse', 'mtu', 'acquire', 'gatt_paths'}
CHARS = {}      # char path -> {'device', 'uuid', 'writes': [(bytes, type)], 'socket': socket or None, 'watch': id}


def load(mock, parameters):
    pass


def _error(name, message=''):
    return dbus.exceptions.DBusException(message, name=name)


def _objects():
    return mockobject.objects


def _emit_added(mock_root, path):
    mock_root.object_manager_emit_added(path)


def _set_props(path, iface, values):
    obj = _objects()[path]
    for name, value in values.items():
        obj.props.setdefault(iface, {})[name] = value
    obj.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                   [iface, dbus.Dictionary(values, signature='sv'), dbus.Array([], signature='s')])


def _drop_props(path, iface, names):
    obj = _objects()[path]
    for name in names:
        obj.props[iface].pop(name, None)
    obj.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                   [iface, dbus.Dictionary({}, signature='sv'), dbus.Array(names, signature='s')])


def _driver_signal(path, name, signature, args):
    _objects()[path].EmitSignal(DRIVER_IFACE, name, signature, args)


# ---- advertising data ------------------------------------------------------------------

def _bytes(value, variant=True):
    return dbus.Array([dbus.Byte(b) for b in bytes(value)], signature='y', variant_level=1 if variant else 0)


def _typed_advertisement(adv):
    '''The advertisement as BlueZ types it on Device1.'''
    props = {}
    if 'Name' in adv:
        props['Name'] = dbus.String(adv['Name'])
    if 'UUIDs' in adv:
        props['UUIDs'] = dbus.Array([dbus.String(u) for u in adv['UUIDs']], signature='s')
    if 'RSSI' in adv:
        props['RSSI'] = dbus.Int16(adv['RSSI'])
    if 'TxPower' in adv:
        props['TxPower'] = dbus.Int16(adv['TxPower'])
    if 'ServiceData' in adv:
        props['ServiceData'] = dbus.Dictionary({dbus.String(k): _bytes(v) for k, v in adv['ServiceData'].items()},
                                               signature='sv')
    if 'ManufacturerData' in adv:
        props['ManufacturerData'] = dbus.Dictionary(
            {dbus.UInt16(k): _bytes(v) for k, v in adv['ManufacturerData'].items()}, signature='qv')
    return props


# ---- adapters and discovery ------------------------------------------------------------

def _start_discovery(self):
    state = ADAPTERS[self.path]
    if state['discovering']:
        raise _error('org.bluez.Error.InProgress', 'Operation already in progress')
    state['discovering'] = True
    _set_props(self.path, ADAPTER_IFACE, {'Discovering': dbus.Boolean(True)})
    # Every advertiser is heard at once, before the reply: a scan of any length hears it, so
    # that no test depends on how fast this mock runs.
    for device in state['advertisers']:
        _advertise_if_wanted(device)


def _stop_discovery(self):
    state = ADAPTERS[self.path]
    if not state['discovering']:
        raise _error('org.bluez.Error.Failed', 'No discovery started')
    state['discovering'] = False
    _set_props(self.path, ADAPTER_IFACE, {'Discovering': dbus.Boolean(False)})
    # As BlueZ does: the signal strength of a device is known only while it is heard.
    for device in state['advertisers']:
        if DEVICES[device]['exported'] and 'RSSI' in _objects()[device].props[DEVICE_IFACE]:
            _drop_props(device, DEVICE_IFACE, ['RSSI'])


def _set_discovery_filter(self, filter_):
    transport = str(filter_.get('Transport', 'auto'))
    if transport not in ('auto', 'le', 'bredr'):
        raise _error('org.bluez.Error.InvalidArguments', 'Invalid arguments in method call')
    ADAPTERS[self.path]['uuids'] = [str(u).lower() for u in filter_.get('UUIDs', [])]


def _advertise_if_wanted(device):
    '''As BlueZ does: with UUIDs in the discovery filter only advertisers of one of them are heard.'''
    wanted = ADAPTERS[DEVICES[device]['adapter']]['uuids']
    offered = [str(u).lower() for u in DEVICES[device]['advertisement'].get('UUIDs', [])]
    if not wanted or any(u in wanted for u in offered):
        _advertise(device)


def _advertise(device):
    '''One advertisement of the device heard: the object appears, or its data is updated.'''
    state = DEVICES[device]
    if state['connected']:
        return  # a connected peripheral does not advertise
    typed = _typed_advertisement(state['advertisement'])
    if not state['exported']:
        address = state['address']
        props = {
            'Address': dbus.String(address),
            'AddressType': dbus.String('public'),
            'Alias': dbus.String(state['advertisement'].get('Name', address.replace(':', '-'))),
            'Adapter': dbus.ObjectPath(state['adapter']),
            'Paired': dbus.Boolean(False),
            'Bonded': dbus.Boolean(False),
            'Trusted': dbus.Boolean(False),
            'Blocked': dbus.Boolean(False),
            'LegacyPairing': dbus.Boolean(False),
            'Connected': dbus.Boolean(False),
            'ServicesResolved': dbus.Boolean(False),
        }
        props.update(typed)
        root = _objects()['/']
        root.AddObject(device, DEVICE_IFACE, dbus.Dictionary(props, signature='sv'), [
            ('Connect', '', '', _connect),
            ('Disconnect', '', '', _disconnect),
        ])
        state['exported'] = True
        _emit_added(root, device)
    else:
        _set_props(device, DEVICE_IFACE, typed)


# ---- connections -----------------------------------------------------------------------

def _connect(self):
    state = DEVICES[self.path]
    if state['refuse']:
        name, message = state['refuse']
        raise _error(name, message)
    if state['connected']:
        raise _error('org.bluez.Error.AlreadyConnected', 'Already Connected')
    state['connected'] = True
    _set_props(self.path, DEVICE_IFACE, {'Connected': dbus.Boolean(True)})
    if state['hold_services']:
        return  # a peripheral whose GATT database never arrives
    _export_gatt(self.path)
    _set_props(self.path, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True)})


def _disconnect(self):
    if not DEVICES[self.path]['connected']:
        raise _error('org.bluez.Error.NotConnected', 'Not Connected')
    _end_link(self.path)


def _end_link(device):
    state = DEVICES[device]
    if not state['connected']:
        return
    state['connected'] = False
    for char in [c for c, s in CHARS.items() if s['device'] == device]:
        _release_socket(char)
        if _objects()[char].props[CHAR_IFACE].get('Notifying'):
            _driver_signal(char, 'NotifySwitched', 'sb', [CHARS[char]['uuid'], False])
    _set_props(device, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False)})
    _set_props(device, DEVICE_IFACE, {'Connected': dbus.Boolean(False)})
    root = _objects()['/']
    for path in reversed(state['gatt_paths']):
        root.object_manager_emit_removed(path)
        root.RemoveObject(path)
        CHARS.pop(path, None)
    state['gatt_paths'] = []


def _export_gatt(device):
    state = DEVICES[device]
    root = _objects()['/']
    handle = 0x000a
    for service_uuid, chars in state['gatt']:
        service = f'{device}/service{handle:04x}'
        handle += 1
        root.AddObject(service, SERVICE_IFACE, dbus.Dictionary({
            'UUID': dbus.String(service_uuid),
            'Device': dbus.ObjectPath(device),
            'Primary': dbus.Boolean(True),
            'Includes': dbus.Array([], signature='o'),
        }, signature='sv'), [])
        _emit_added(root, service)
        state['gatt_paths'].append(service)
        for char_uuid, flags in chars:
            char = f'{service}/char{handle:04x}'
            handle += 2
            props = {
                'UUID': dbus.String(char_uuid),
                'Service': dbus.ObjectPath(service),
                'Value': dbus.Array([], signature='y'),
                'Notifying': dbus.Boolean(False),
                'Flags': dbus.Array([dbus.String(f) for f in flags], signature='s'),
                'MTU': dbus.UInt16(state['mtu']),
            }
            methods = [
                ('ReadValue', 'a{sv}', 'ay', _read_value),
                ('WriteValue', 'aya{sv}', '', _write_value),
                ('StartNotify', '', '', _start_notify),
                ('StopNotify', '', '', _stop_notify),
            ]
            if 'notify' in flags and state['acquire']:
                props['NotifyAcquired'] = dbus.Boolean(False)
                methods.append(('AcquireNotify', 'a{sv}', 'hq', _acquire_notify))
            root.AddObject(char, CHAR_IFACE, dbus.Dictionary(props, signature='sv'), methods)
            CHARS[char] = {'device': device, 'uuid': char_uuid, 'writes': [], 'socket': None, 'watch': None}
            _emit_added(root, char)
            state['gatt_paths'].append(char)


# ---- characteristics -------------------------------------------------------------------

def _require_link(char):
    if not DEVICES[CHARS[char]['device']]['connected']:
        raise _error('org.bluez.Error.NotConnected', 'Not Connected')


def _read_value(self, _options):
    _require_link(self.path)
    return self.props[CHAR_IFACE]['Value']


def _write_value(self, value, options):
    _require_link(self.path)
    write_type = str(options.get('type', 'request'))
    data = bytes(value)
    CHARS[self.path]['writes'].append((data, write_type))
    _driver_signal(self.path, 'Written', 'says', [CHARS[self.path]['uuid'], _bytes(data, variant=False), write_type])


def _start_notify(self):
    _require_link(self.path)
    if self.props[CHAR_IFACE].get('NotifyAcquired'):
        raise _error('org.bluez.Error.NotPermitted', 'Notify acquired')
    if self.props[CHAR_IFACE]['Notifying']:
        return
    _set_props(self.path, CHAR_IFACE, {'Notifying': dbus.Boolean(True)})
    _driver_signal(self.path, 'NotifySwitched', 'sb', [CHARS[self.path]['uuid'], True])


def _stop_notify(self):
    if not self.props[CHAR_IFACE]['Notifying'] or self.props[CHAR_IFACE].get('NotifyAcquired'):
        raise _error('org.bluez.Error.Failed', 'No notify session started')
    _set_props(self.path, CHAR_IFACE, {'Notifying': dbus.Boolean(False)})
    _driver_signal(self.path, 'NotifySwitched', 'sb', [CHARS[self.path]['uuid'], False])


def _acquire_notify(self, _options):
    _require_link(self.path)
    if self.props[CHAR_IFACE]['Notifying']:
        raise _error('org.bluez.Error.NotPermitted', 'Notify already started')
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    char = self.path
    CHARS[char]['socket'] = ours

    def hung_up(_fd, _condition):
        # The client closed its end: notifications end, as BlueZ ends them.
        if CHARS.get(char, {}).get('socket') is ours:
            _release_socket(char)
            _driver_signal(char, 'NotifySwitched', 'sb', [CHARS[char]['uuid'], False])
        return False
    CHARS[char]['watch'] = GLib.io_add_watch(ours.fileno(), GLib.IO_HUP | GLib.IO_ERR, hung_up)
    _set_props(char, CHAR_IFACE, {'NotifyAcquired': dbus.Boolean(True), 'Notifying': dbus.Boolean(True)})
    _driver_signal(char, 'NotifySwitched', 'sb', [CHARS[char]['uuid'], True])
    fd = dbus.types.UnixFd(theirs.fileno())  # duplicates the descriptor
    theirs.close()
    return (fd, dbus.UInt16(DEVICES[CHARS[char]['device']]['mtu']))


def _release_socket(char):
    state = CHARS[char]
    if state['socket'] is None:
        return
    if state['watch'] is not None:
        GLib.source_remove(state['watch'])
    state['socket'].close()
    state['socket'] = None
    state['watch'] = None
    if char in _objects():
        _set_props(char, CHAR_IFACE, {'NotifyAcquired': dbus.Boolean(False), 'Notifying': dbus.Boolean(False)})


# ---- the driver's controls ---------------------------------------------------------------

@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='o')
def AddAdapter(self, name):
    '''Adds the adapter /org/bluez/NAME (or returns it when it exists).'''
    path = '/org/bluez/' + name
    if path in ADAPTERS:
        return dbus.ObjectPath(path)
    ADAPTERS[path] = {'discovering': False, 'advertisers': [], 'uuids': []}
    self.AddObject(path, ADAPTER_IFACE, dbus.Dictionary({
        'Address': dbus.String('00:00:5E:00:53:00'),
        'AddressType': dbus.String('public'),
        'Name': dbus.String(name),
        'Alias': dbus.String(name),
        'Powered': dbus.Boolean(True),
        'Discoverable': dbus.Boolean(False),
        'Pairable': dbus.Boolean(False),
        'Discovering': dbus.Boolean(False),
        'UUIDs': dbus.Array([], signature='s'),
    }, signature='sv'), [
        ('StartDiscovery', '', '', _start_discovery),
        ('StopDiscovery', '', '', _stop_discovery),
        ('SetDiscoveryFilter', 'a{sv}', '', _set_discovery_filter),
    ])
    self.object_manager_emit_added(path)
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='ssa{sv}a(sa(sas))', out_signature='o')
def AddAdvertiser(self, adapter, address, advertisement, gatt):
    '''A peripheral that advertises ADVERTISEMENT (keys Name, UUIDs, RSSI, TxPower,
    ServiceData {uuid: bytes}, ManufacturerData {company: bytes}) and offers GATT, a list
    of (service UUID, [(characteristic UUID, [flags])]). Its Device1 object appears while
    ADAPTER discovers. Returns the device's object path.'''
    if adapter not in ADAPTERS:
        raise _error('org.freedesktop.DBus.Mock.NameError', 'no adapter ' + adapter)
    device = adapter + '/dev_' + address.upper().replace(':', '_')
    adv = {}
    for key, value in advertisement.items():
        if key in ('ServiceData', 'ManufacturerData'):
            adv[str(key)] = {k: bytes(v) for k, v in value.items()}
        elif key == 'UUIDs':
            adv['UUIDs'] = [str(u) for u in value]
        elif key in ('RSSI', 'TxPower'):
            adv[str(key)] = int(value)
        else:
            adv[str(key)] = str(value)
    DEVICES[device] = {
        'adapter': adapter, 'address': address.upper(), 'advertisement': adv,
        'gatt': [(str(s), [(str(c), [str(f) for f in flags]) for c, flags in chars]) for s, chars in gatt],
        'exported': False, 'connected': False, 'refuse': None, 'mtu': DEFAULT_MTU, 'acquire': True,
        'gatt_paths': [], 'hold_services': False,
    }
    ADAPTERS[adapter]['advertisers'].append(device)
    if ADAPTERS[adapter]['discovering']:
        _advertise_if_wanted(device)
    return dbus.ObjectPath(device)


@dbus.service.method(MOCK_IFACE, in_signature='oss', out_signature='')
def RefuseConnect(self, device, error_name, message):
    '''Makes Connect fail with ERROR_NAME (an empty name accepts connections again).'''
    DEVICES[device]['refuse'] = (str(error_name), str(message)) if error_name else None


@dbus.service.method(MOCK_IFACE, in_signature='ob', out_signature='')
def OfferAcquireNotify(self, device, offered):
    '''Whether the characteristics exported at the next connect offer AcquireNotify.'''
    DEVICES[device]['acquire'] = bool(offered)


@dbus.service.method(MOCK_IFACE, in_signature='ob', out_signature='')
def HoldServices(self, device, hold):
    '''Whether Connect leaves ServicesResolved false (the GATT database never arrives).'''
    DEVICES[device]['hold_services'] = bool(hold)


@dbus.service.method(MOCK_IFACE, in_signature='oq', out_signature='')
def SetMtu(self, device, mtu):
    DEVICES[device]['mtu'] = int(mtu)


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def DropLink(self, device):
    '''The link ends from the peripheral's side or by loss.'''
    _end_link(device)


@dbus.service.method(MOCK_IFACE, in_signature='oay', out_signature='b')
def Notify(self, char, value):
    '''The peripheral notifies VALUE on CHAR; false when nobody subscribed.'''
    if char not in CHARS:
        return False
    state = CHARS[char]
    data = bytes(value)
    if state['socket'] is not None:
        state['socket'].send(data)
        return True
    if _objects()[char].props[CHAR_IFACE]['Notifying']:
        _set_props(char, CHAR_IFACE, {'Value': _bytes(data)})
        return True
    return False


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='a(ays)')
def GetWrites(self, char):
    '''Every write to CHAR since its link came up: (bytes, "request" or "command").'''
    if char not in CHARS:
        return dbus.Array([], signature='(ays)')
    return dbus.Array([(dbus.ByteArray(d), t) for d, t in CHARS[char]['writes']], signature='(ays)')


@dbus.service.method(MOCK_IFACE, in_signature='oay', out_signature='')
def SetValue(self, char, value):
    '''The value ReadValue answers with (BlueZ reads it from the peripheral).'''
    _set_props(char, CHAR_IFACE, {'Value': _bytes(value)})
