"""A python3-zeroconf peer for the LAN discovery tests, run inside a network namespace.

    zeroconf_peer.py <own IPv4 address> <seconds>

Sends, every 0.3 s, an announcement built with zeroconf's DNSOutgoing in the service's form
(SRV, TXT and A for "zz._vorn._udp.local.", class IN without the cache-flush bit, TTL 0,
compressed by zeroconf), and prints as one JSON line the first announcement of another device
that zeroconf's DNSIncoming reads off the wire.
"""
import json
import socket
import sys
import time

from zeroconf import DNSAddress, DNSIncoming, DNSOutgoing, DNSService, DNSText, const

own_ip, seconds = sys.argv[1], float(sys.argv[2])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("", 5353))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                socket.inet_aton("224.0.0.251") + socket.inet_aton(own_ip))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own_ip))
sock.settimeout(0.1)

instance = "zz._vorn._udp.local."
out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA)
out.add_answer_at_time(DNSService(instance, const._TYPE_SRV, const._CLASS_IN, 0, 0, 0, 7003, "zz-7003.local."), 0)
out.add_answer_at_time(DNSText(instance, const._TYPE_TXT, const._CLASS_IN, 0, b"\x03a=b\x04flag"), 0)
out.add_additional_answer(DNSAddress("zz-7003.local.", const._TYPE_A, const._CLASS_IN, 0, socket.inet_aton(own_ip)))
packet = out.packets()[0]

end = time.time() + seconds
next_send = 0.0
reported = False
while time.time() < end:
    if time.time() >= next_send:
        sock.sendto(packet, ("224.0.0.251", 5353))
        next_send = time.time() + 0.3
    try:
        data, _ = sock.recvfrom(9000)
    except socket.timeout:
        continue
    if reported:
        continue
    incoming = DNSIncoming(data)
    if not incoming.is_response():
        continue
    records = incoming.answers
    srv = [r for r in records if r.type == const._TYPE_SRV and r.name.endswith("._vorn._udp.local.")
           and r.name != instance]
    if not srv:
        continue
    report = {
        "srv": [{"name": r.name, "port": r.port, "server": r.server} for r in srv],
        "txt": [r.text.hex() for r in records if r.type == const._TYPE_TXT],
        "a": [socket.inet_ntoa(r.address) for r in records if r.type == const._TYPE_A],
        "classes": sorted({r.class_ for r in records}),
        "unique": sorted({r.unique for r in records}),
        "ttls": sorted({r.ttl for r in records}),
    }
    print(json.dumps(report), flush=True)
    reported = True
