// The window shell's page runtime: the page's side of the desktop program's bridge.
//
// Calls go to the WebKit script message handler "external", registered with a reply: each
// message is the JSON text of a runtime call,
//   {"object":0,"method":0,"args":{"call-id":"<id>","methodName":"<bound method>","args":[<argument>]}}
// and the handler's reply (a JSON text, or the value itself) is the method's result. A refused
// or failed call rejects the promise.
//
// Events come the other way: the program evaluates
//   window.kestroveShell.emit("<event name>", <datum>)
// in the page, and every listener registered with on() for that name receives the datum.
(function () {
  'use strict';
  if (window.kestroveShell) return;

  var listeners = new Map();
  var nextCall = 1;

  function channel() {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var external = handlers && handlers.external;
    return external && typeof external.postMessage === 'function' ? external : null;
  }

  function call(methodName, args) {
    var target = channel();
    if (!target) return Promise.reject(new Error('the desktop program is not reachable'));
    var message = JSON.stringify({
      object: 0,
      method: 0,
      args: { 'call-id': 'call-' + nextCall++, methodName: methodName, args: args },
    });
    return Promise.resolve(target.postMessage(message)).then(function (reply) {
      return typeof reply === 'string' ? JSON.parse(reply) : reply;
    });
  }

  function on(name, listener) {
    var set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    set.add(listener);
    return function () {
      set.delete(listener);
    };
  }

  function emit(name, datum) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (listener) {
      try {
        listener(datum);
      } catch (error) {
        // One failing listener must not keep the datum from the others.
        setTimeout(function () {
          throw error;
        });
      }
    });
  }

  Object.defineProperty(window, 'kestroveShell', {
    value: Object.freeze({ call: call, on: on, emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
