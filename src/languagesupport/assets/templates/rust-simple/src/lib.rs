use std::sync::Arc;

use quorix_rs::{Response, ReturnValue, StatusHeader, StringBody};

#[export_name = "request_recv"]
pub extern "C" fn internal_request_recv() {
    quorix_rs::request_recv(move |event| -> Result<Option<ReturnValue>, String> {
        let mut req = event.get_request().unwrap();
        req.cache_req_body(512000);

        let url = req.get_url();
        if url.as_str() == "/synth" {
            // For request to /synth create a synthetic response
            if req.get_method() != "GET" {
                let status = StatusHeader::new(405, None);
                let mut resp = Response::new(Some(status));
                resp.add_header("X-Response".to_string(), "Synth Response".to_string());
                resp.add_header(
                    "Content-Type".to_string(),
                    "text/plain; charset=UTF-8".to_string(),
                );
                resp.set_body_transformer(Arc::new(StringBody::new(
                    "Method not allowed".to_string(),
                )));
                return Ok(Some(ReturnValue::Response(resp)));
            }

            let test_header = match req.get_header("Test".to_string()) {
                Some(value) => value,
                None => {
                    let status = StatusHeader::new(400, None);
                    let resp = Response::new(Some(status));
                    return Ok(Some(ReturnValue::Response(resp)));
                }
            };

            let status = StatusHeader::new(200, Some("OK".to_string()));
            let mut resp = Response::new(Some(status));
            resp.add_header("X-Response".to_string(), "Synth Response".to_string());
            resp.add_header(
                "Content-Type".to_string(),
                "text/plain; charset=UTF-8".to_string(),
            );

            let body = format!("Hello, {}, you send me a {}", test_header, req.get_method());
            resp.set_body_transformer(Arc::new(StringBody::new(body)));
            return Ok(Some(ReturnValue::Response(resp)));
        } else if url.as_str() == "/failinrecv" {
            // For request to /failinrecv the request will force a fail
            return Err("Fail".to_string());
        } else {
            // All other requests should be send to the backend, with some changes
            req.add_header(
                "X-AddedToRequestInRecv".to_string(),
                "In receive request".to_string(),
            );
            return Ok(Some(ReturnValue::Request(req)));
        }
    });
}

#[export_name = "backend_request"]
pub extern "C" fn backend_request() {
    quorix_rs::backend_request(move |_event| -> Result<Option<ReturnValue>, String> {
        // Continue with the same request
        Ok(None)
    });
}

#[export_name = "backend_response"]
pub extern "C" fn backend_response() {
    quorix_rs::backend_response(move |event| -> Result<Option<ReturnValue>, String> {
        let mut resp = event.get_response().unwrap();
        let _req = event.get_request().unwrap();
        resp.add_header(
            "X-BEResponse".to_string(),
            "Added in backend_response".to_string(),
        );
        // Continue with the same response
        return Ok(Some(ReturnValue::Response(resp)));
    });
}

#[export_name = "response_deliver"]
pub extern "C" fn deliver() {
    quorix_rs::response_deliver(move |event| -> Result<Option<ReturnValue>, String> {
        let mut resp = event.get_response().unwrap();
        let _req = event.get_request().unwrap();
        resp.add_header("X-Deliver".to_string(), "Added in deliver".to_string());
        return Ok(Some(ReturnValue::Response(resp)));
    });
}
