// Sent by the shell for each "listen" host-service call: adds the entry
// {id, windowLabel, handler} of a page listener to the registry of bridge.js.
// It travels with every call, hence one line.
(function(){var r=window["@REGISTRY@"];(r["@EVENT@"]||(r["@EVENT@"]=[])).push({id:"@LISTENER_ID@",windowLabel:null,handler:"@CALLBACK@"});})()
