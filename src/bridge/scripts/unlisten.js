// Sent by the shell for each "unlisten" host-service call: removes the entry
// with that id from the registry of bridge.js.
// It travels with every call, hence one line.
(function(){var l=window["@REGISTRY@"]["@EVENT@"];if(!l)return;for(var i=l.length-1;i>=0;i--){if(l[i].id==="@LISTENER_ID@")l.splice(i,1);}})()
