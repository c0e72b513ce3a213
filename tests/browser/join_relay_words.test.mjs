// What the join page says about its relay: the path of the selected pair, and why no path was
// found from what ICE reported about the relays.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  NO_RELAY,
  RELAY_REFUSED,
  RELAY_UNREACHABLE,
  RelayWatch,
  UNKNOWN_FAILURE,
  routeText,
} from '../../web/join/relay.js';

const STILL_ENCRYPTED = ' — files still travel encrypted end to end';

test('the path of a candidate pair', () => {
  const cases = [
    [{ candidateType: 'host' }, { candidateType: 'srflx' }, 'Direct connection'],
    [{ candidateType: 'prflx' }, { candidateType: 'host' }, 'Direct connection'],
    [{ candidateType: 'relay', relayProtocol: 'udp' }, { candidateType: 'host' }, `Relayed connection (UDP)${STILL_ENCRYPTED}`],
    [{ candidateType: 'relay', relayProtocol: 'tcp' }, { candidateType: 'relay' }, `Relayed connection (TCP)${STILL_ENCRYPTED}`],
    [{ candidateType: 'host' }, { candidateType: 'relay' }, `Relayed connection${STILL_ENCRYPTED}`],
    [undefined, { candidateType: 'host' }, ''],
  ];
  for (const [local, remote, text] of cases) assert.equal(routeText(local, remote), text);
});

test('why no path was found', () => {
  const stun = { urls: ['stun:stun.example.com:19302'] };
  const turn = { urls: ['turn:relay.example.com:3478?transport=udp'], username: 'u', credential: 'p' };
  const error = (url, errorCode) => Object.assign(new Event('icecandidateerror'), { url, errorCode });
  const candidate = (text) => Object.assign(new Event('icecandidate'), { candidate: { candidate: text } });
  const cases = [
    [[stun], [], NO_RELAY],
    [[stun, turn], [error(turn.urls[0], 401)], RELAY_REFUSED],
    [[turn], [error(turn.urls[0], 701)], RELAY_UNREACHABLE],
    // A STUN server's silence says nothing about the relay.
    [[stun, turn], [error(stun.urls[0], 701)], UNKNOWN_FAILURE],
    // With a relay address in hand the relay did its part.
    [[turn], [candidate('candidate:1 1 udp 41885439 10.0.0.1 50000 typ relay raddr 0.0.0.0 rport 0'),
      error(turn.urls[0], 701)], UNKNOWN_FAILURE],
  ];
  for (const [servers, events, text] of cases) {
    const peer = new EventTarget();
    const watch = new RelayWatch(peer, servers);
    for (const event of events) peer.dispatchEvent(event);
    assert.equal(watch.failureText(), text);
  }
});
