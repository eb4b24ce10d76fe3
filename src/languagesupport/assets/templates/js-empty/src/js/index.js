/**
 * Callback for the "recv" event.
 *
 * @param {Event} event
 * @returns {Response | Request} The response or request object to respond with.
 */
function handleRecv(event) {
    let resp = new Response({status: 200, statusText: "OK"});
    resp.body = "<h1>It works!</h1>\n";
    return resp;
}

/**
 * Callback for the "backend_request" event (aka backend_fetch).
 *
 * @param {Event} event
 * @returns
 */
function handleBeRequest(event) {
    return undefined;
}

/**
 * Callback for the "backend_response" event.
 *
 * @param {Event} event
 * @returns
 */
function handleBeResponse(event) {
    return undefined;
}

/**
 * Callback for the "deliver" event.
 *
 * @param {Event} event
 * @returns
 */
function handleDeliverResponse(event) {
    return undefined;
}


// On startup we need to register the event listeners
addEventListener("recv", handleRecv);
addEventListener("backend_request", handleBeRequest);
addEventListener("backend_response", handleBeResponse);
addEventListener("deliver", handleDeliverResponse);
