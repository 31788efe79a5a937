"""Announces, with python3-zeroconf's DNSOutgoing, a vorn service under somebody else's peer id.

    zeroconf_impostor.py <own IPv4 address> <peer id> <port> <seconds>

Sends every 0.3 s the service's form (SRV, TXT and A for "<peer id>._vorn._udp.local.", class IN,
TTL 0) naming the given address and port, which belong to an endpoint with another key.
"""
import socket
import sys
import time

from zeroconf import DNSAddress, DNSOutgoing, DNSService, DNSText, const

own_ip, peer_id, port, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("", 5353))  # answers come from the mDNS port
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own_ip))

instance = peer_id + "._vorn._udp.local."
host = "impostor.local."
out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA)
out.add_answer_at_time(DNSService(instance, const._TYPE_SRV, const._CLASS_IN, 0, 0, 0, port, host), 0)
out.add_answer_at_time(DNSText(instance, const._TYPE_TXT, const._CLASS_IN, 0, b"\x00"), 0)
out.add_additional_answer(DNSAddress(host, const._TYPE_A, const._CLASS_IN, 0, socket.inet_aton(own_ip)))
packet = out.packets()[0]

print("announcing", flush=True)
end = time.time() + seconds
while time.time() < end:
    sock.sendto(packet, ("224.0.0.251", 5353))
    time.sleep(0.3)
