use std::sync::Arc;

use quorix_rs::{Response, ReturnValue, StatusHeader, StringBody};

#[export_name = "request_recv"]
pub extern "C" fn request_recv() {
    quorix_rs::request_recv(move |event| {
        // Continue with the same request
        return Ok(None);
    });
}

#[export_name = "backend_request"]
pub extern "C" fn backend_request() {
    quorix_rs::backend_request(move |_event| {
        // Continue with the same request
        return Ok(None);
    });
}

#[export_name = "backend_response"]
pub extern "C" fn backend_response() {
    quorix_rs::backend_response(move |event| {
        // Continue with the same response
        return Ok(None);
    });
}

#[export_name = "response_deliver"]
pub extern "C" fn deliver() {
    quorix_rs::response_deliver(move |event| {
        // Continue with the same response
        return Ok(None);
    });
}
